#include "session/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/blocking.h"
#include "platform/grpc_server_bridge.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "session/ipc.h"
#include "session/verification.h"

namespace TarnWickV2::session {

using platform::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "TarnWickV2::session::server";
// How long open calls may go on after the server was told to stop.
constexpr std::chrono::milliseconds kShutdownGrace{250};
// A session's next run binds the same name right after the previous run's
// handle was dropped, while that server's task may still be closing its
// listener: a taken name is retried this often, for at most this long,
// before the server gives up.
constexpr std::chrono::milliseconds kBindRetryEvery{10};
constexpr std::chrono::milliseconds kBindRetryFor{1000};

// Binds `pipe_name`, retrying briefly while a live server still holds it.
awaitable<std::expected<std::unique_ptr<platform::pipe::Listener>, platform::error_code>> bind_listener(
    platform::asio::any_io_executor ex, const std::string& pipe_name, const platform::CancelSignal& cancel) {
  auto listener = platform::pipe::Listener::bind(ex, pipe_name);
  for (auto waited = std::chrono::milliseconds(0);
       !listener && listener.error() == boost::system::errc::address_in_use && waited < kBindRetryFor;
       waited += kBindRetryEvery) {
    if ((co_await (cancel.wait() || platform::sleep_for(kBindRetryEvery))).index() == 0) break;
    listener = platform::pipe::Listener::bind(ex, pipe_name);
  }
  co_return listener;
}

// Accepts connections until `cancel` fires, handing each checked one to gRPC.
awaitable<void> incoming(platform::pipe::Listener& listener, bool verify, const platform::CancelSignal& cancel,
                         platform::grpc_server::GrpcServer& server) {
  for (;;) {
    auto event = co_await (cancel.until_fired() || listener.accept());
    if (event.index() == 0) co_return;
    auto& accepted = std::get<1>(event);
    if (!accepted) {
      // A failed accept is not a connection; a short pause keeps a lasting
      // failure (out of descriptors) from spinning.
      co_await platform::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto& [socket, peer] = *accepted;
    QLOG_DEBUG(kTarget, "Connection received for SessionHostIPCServer");
    if (!platform::pipe::peer_is_trusted(peer)) {
      QLOG_WARN(kTarget, "Refused connection from process {} of another user (uid {})", peer.pid, peer.uid);
      continue;  // the socket closes here
    }
    if (verify) {
      QLOG_DEBUG(kTarget, "Verifying client for SessionHostIPCServer");
      // The check reads files and hashes them: it runs on the blocking pool,
      // and this loop waits for it without holding a runtime thread.
      const pid_t pid = peer.pid;
      auto verify_peer = [pid] { return verify_client_signature(pid); };
      auto checked = co_await (cancel.until_fired() || platform::run_blocking(std::move(verify_peer)));
      if (checked.index() == 0) co_return;
      if (!std::get<1>(checked)) {
        QLOG_ERROR(kTarget, "Client verification failed for SessionHostIPCServer");
        continue;
      }
    }
    server.add_connection(std::move(socket));
  }
}

awaitable<void> run(std::string pipe_name, bool verify, std::shared_ptr<SessionIpcHandler> handler,
                    platform::CancelSignal cancel) {
  auto ex = co_await platform::asio::this_coro::executor;
  auto listener = co_await bind_listener(ex, pipe_name, cancel);
  if (!listener && !cancel.fired()) QLOG_ERROR(kTarget, "SessionHostIPCServer error: {}", listener.error().message());
  if (!listener || cancel.fired()) {
    // The name is taken (or the directory unusable), or the handle was
    // dropped meanwhile: the server has accepted nothing and stops.
    cancel.fire();
    co_return;
  }
  // The handler may be let go after the runtime is gone: it keeps the base
  // executor, never a strand, whose state would be gone with the runtime.
  auto server = std::make_shared<platform::grpc_server::GrpcServer>(
      [ex = platform::base_executor(ex), handler,
       gate = platform::wake_gate(ex)](std::unique_ptr<platform::grpc_server::ServerCall> call) {
        // On a gRPC thread: a call that comes after the runtime is gone is
        // dropped (cancelled) here.
        gate->pass([&] { platform::spawn(ex, handler->serve(std::move(call)), kIpcTarget, "session host call"); });
      });
  try {
    co_await incoming(**listener, verify, cancel, *server);
  } catch (const std::exception& e) {
    QLOG_ERROR(kTarget, "SessionHostIPCServer error: {}", e.what());
  }
  (*listener)->close();
  cancel.fire();
  co_await platform::grpc_server::shutdown_async(std::move(server), kShutdownGrace);
}

}  // namespace

SessionHostIPCServer SessionHostIPCServer::start(platform::asio::any_io_executor ex, SessionHostIPCServerConfig config,
                                                 std::shared_ptr<SessionIpcHandler> handler) {
  platform::CancelSignal cancel;
  platform::spawn(ex, run(config.pipe_name, config.verify_client, std::move(handler), cancel), kTarget,
                  "SessionHostIPCServer");
  return SessionHostIPCServer(std::move(config.pipe_name), config.verify_client, std::move(cancel));
}

SessionHostIPCServer& SessionHostIPCServer::operator=(SessionHostIPCServer&& o) noexcept {
  if (this != &o) {
    if (cancel_) cancel_->fire();
    pipe_name_ = std::move(o.pipe_name_);
    verify_client_ = o.verify_client_;
    cancel_ = std::exchange(o.cancel_, std::nullopt);
  }
  return *this;
}

SessionHostIPCServer::~SessionHostIPCServer() {
  if (cancel_) cancel_->fire();
}

awaitable<void> SessionHostIPCServer::wait_stopped() const {
  if (cancel_) co_await cancel_->wait();
}

}  // namespace TarnWickV2::session
