#pragma once
// The client of the executor's gRPC service executor.Executor, reached over
// the executor's pipe (a Unix socket standing in for the named pipe).
//
// Callers (session supervisor, compatibility check, update installer) depend
// on ExecutorApi so their tests can use a fake; ExecutorClient is the real one.
// This module logs nothing: callers log and report.
#include <grpcpp/grpcpp.h>

#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "executor.pb.h"
#include "platform/asio.h"
#include "platform/grpc_bridge.h"
#include "platform/local_socket.h"
#include "tarnwick_host_service/elevated_executor/src/client/response_codec.h"

namespace elevated_executor::client {

// The transport's failure: the text of the underlying cause.
struct TransportError {
  std::string message;
};
// An operating-system I/O error.
struct IoError {
  platform::error_code code;
};

// None / TransportError / IoError. Printed as "None", "TransportError(...)",
// "IoError(...)"; the printed form is the error's text in messages.
class ExecutorClientError {
 public:
  using Variant = std::variant<std::monostate, TransportError, IoError>;
  ExecutorClientError() = default;
  ExecutorClientError(TransportError e) : v_(std::move(e)) {}
  ExecutorClientError(IoError e) : v_(std::move(e)) {}

  const Variant& value() const { return v_; }
  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_transport() const { return std::holds_alternative<TransportError>(v_); }
  bool is_io() const { return std::holds_alternative<IoError>(v_); }
  std::string to_string() const;

 private:
  Variant v_;
};

// The stream of a StartService call; destroying it cancels the call.
using StartServiceStream = platform::grpc_bridge::ReadStream<executor::StartServiceResponse>;
using StartServiceResult = std::expected<std::unique_ptr<StartServiceStream>, grpc::Status>;

// What callers need of the executor: its one call.
class ExecutorApi {
 public:
  virtual ~ExecutorApi() = default;
  // Sends `request` and yields the response stream, or the status that ended
  // the call before the executor answered. Code Unknown with "Service was not
  // ready: {}" when the pipe cannot be (re)connected.
  virtual platform::awaitable<StartServiceResult> start_service(executor::StartServiceRequest request) = 0;
};

// Opens the executor's pipe: a busy pipe (every instance taken) is retried
// every `busy_retry` without limit; a missing or refused pipe fails at once.
platform::awaitable<std::expected<platform::pipe::Socket, platform::error_code>> connect_executor_pipe(
    std::string pipe, std::chrono::milliseconds busy_retry);
// As above, retrying a busy pipe every 100 ms.
platform::awaitable<std::expected<platform::pipe::Socket, platform::error_code>> connect_executor_pipe(
    std::string pipe);

// A connected client. Copies are cheap and share one connection; calls through
// any copy may run at the same time, each as its own HTTP/2 stream. Thread-safe.
class ExecutorClient final : public ExecutorApi {
 public:
  // Connects to the executor's pipe (e.g. "\\.\pipe\Tarnwick\in.quillory.app\Executor").
  // Fails at once with TransportError when the pipe is missing or refused.
  static platform::awaitable<std::expected<ExecutorClient, ExecutorClientError>> connect(std::string pipe);

  platform::awaitable<StartServiceResult> start_service(executor::StartServiceRequest request) override;

  struct Shared;

 private:
  explicit ExecutorClient(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace elevated_executor::client
