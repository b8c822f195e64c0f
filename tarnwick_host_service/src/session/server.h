#pragma once
// SessionHostIPCServer: the gRPC server of one run of a session program, on
// the session's pipe (a Unix socket in the user's private pipe directory).
//
// start() spawns the serving task and returns the handle at once; the socket
// is bound by the task, so a failure to bind shows only as the server
// stopping. A name held by a live server is retried for up to a second first:
// a session's next run reuses the name while the previous run's server may
// still be closing. Dropping the handle stops the
// server: the listening socket closes at once, open calls are then cancelled
// after a short grace, and wait_stopped() completes.
//
// Every accepted connection whose peer is neither this user nor root is
// closed before any gRPC traffic. With verify_client, the peer's executable
// must also be signed by the host's own certificate (verification.h: a
// blocking check, run off the runtime's threads).
//
// Threads: the serving task (accept loop and shut-down) is a detached task on
// the runtime, on a strand made from `ex`; the calls' reactors run on gRPC's
// threads and hand over to coroutines on the runtime. The handle belongs to
// whoever started the server (a supervisor's start attempt); none of its
// members blocks, and dropping it only fires the signal.
#include <memory>
#include <optional>
#include <string>

#include "platform/asio.h"
#include "platform/cancel_signal.h"

namespace TarnWickV2::session {

class SessionIpcHandler;

struct SessionHostIPCServerConfig {
  std::string pipe_name;  // the full Windows-style pipe name
  bool verify_client = false;
};

class SessionHostIPCServer {
 public:
  // Spawns the serving task on `ex`. Never fails.
  static SessionHostIPCServer start(platform::asio::any_io_executor ex, SessionHostIPCServerConfig config,
                                    std::shared_ptr<SessionIpcHandler> handler);

  SessionHostIPCServer(SessionHostIPCServer&& o) noexcept
      : pipe_name_(std::move(o.pipe_name_)),
        verify_client_(o.verify_client_),
        cancel_(std::exchange(o.cancel_, std::nullopt)) {}
  SessionHostIPCServer& operator=(SessionHostIPCServer&& o) noexcept;
  ~SessionHostIPCServer();  // fires the server's cancellation signal

  // Completes when the server has stopped (at once if it already has).
  platform::awaitable<void> wait_stopped() const;

  const std::string& pipe_name() const { return pipe_name_; }
  bool verify_client() const { return verify_client_; }

 private:
  SessionHostIPCServer(std::string pipe_name, bool verify, platform::CancelSignal cancel)
      : pipe_name_(std::move(pipe_name)), verify_client_(verify), cancel_(std::move(cancel)) {}

  std::string pipe_name_;
  bool verify_client_ = false;
  std::optional<platform::CancelSignal> cancel_;
};

}  // namespace TarnWickV2::session
