#pragma once
// Server side of the gRPC bridge: a gRPC server with no listening port that
// serves connections we accept ourselves (so we can check the peer first),
// and whose calls reach coroutines as ServerCall objects.
//
// Every call of every method goes to one generic handler with raw message
// bytes, so the owner does its own routing and its own (de)coding:
//
//   GrpcServer server([ex](std::unique_ptr<ServerCall> call) {
//     platform::spawn(ex, serve(std::move(call)), "target", "call");
//   });
//   server.add_connection(std::move(socket));   // after checking the peer
//
//   awaitable<void> serve(std::unique_ptr<ServerCall> call) {
//     while (auto m = co_await call->read()) { if (!*m) break; ... }
//     co_await call->write(bytes);
//     call->finish(grpc::Status::OK);
//   }
//
// Reactors run on gRPC's threads and only record what happened in a shared
// state under a mutex, waking the parked coroutine. The first request is read
// from the call's start; each later one once the coroutine asks for it. A read
// belongs to the call, not to the waiting coroutine (at most one in flight,
// its message buffered), so a coroutine can wait for the next request and
// something else at once without losing a message. A call cancelled by the
// client or by shutdown is finished by the reactor itself, so shutdown never
// waits for a busy coroutine.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/asio.h"
#include "platform/local_socket.h"

namespace platform::grpc_server {

namespace detail {
struct CallState;
}

// One incoming call. Owned by the coroutine serving it; destroying it
// finishes the call (CANCELLED) if it was not finished yet. Thread-safe.
class ServerCall {
 public:
  explicit ServerCall(std::shared_ptr<detail::CallState> s);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // The request path, e.g. "/pkg.Service/Method".
  const std::string& method() const;
  // gRPC's peer text ("fd:<n>" for served descriptors).
  std::string peer() const;

  // One read: a message's bytes, the end of the request stream (empty), or
  // the status that broke the call (cancelled, connection lost). After the
  // end or an error every read repeats it. Cancellable (throws
  // operation_aborted) without losing a message.
  using ReadResult = std::expected<std::optional<std::string>, grpc::Status>;
  awaitable<ReadResult> read();

  // Sends one message and waits until gRPC has taken it; false when the call
  // is over. One write at a time.
  awaitable<bool> write(std::string bytes);

  // Ends the call with `status`; later calls do nothing.
  void finish(const grpc::Status& status);

 private:
  std::shared_ptr<detail::CallState> s_;
};

// Called on a gRPC thread for every new call; must not block (spawn).
using CallHandler = std::function<void(std::unique_ptr<ServerCall>)>;

class GrpcServer {
 public:
  // Builds and starts a server with gRPC's default settings and no port.
  explicit GrpcServer(CallHandler handler);
  // Shuts down (blocking) if shutdown() was not called.
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Serves one accepted connection; the server owns it from now on.
  void add_connection(pipe::Socket socket);

  // Stops taking calls, lets open calls run for `grace`, then cancels them,
  // and waits until every call has ended. Blocking: never call it on a
  // thread that the call handlers need; see shutdown_async.
  void shutdown(std::chrono::milliseconds grace);

 private:
  friend awaitable<void> shutdown_async(std::shared_ptr<GrpcServer> server, std::chrono::milliseconds grace);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs server->shutdown(grace) on a thread of its own and completes when it
// is done, so the runtime's threads stay free for the calls that are ending.
// The call handler is released by this task (when it completes or is
// dropped), never by that thread, which may outlive the runtime; calls that
// come after that are cancelled.
awaitable<void> shutdown_async(std::shared_ptr<GrpcServer> server, std::chrono::milliseconds grace);

}  // namespace platform::grpc_server
