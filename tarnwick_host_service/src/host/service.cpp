/*
 * Starts and stops the host service and runs the background task that keeps its WebSocket
 * connection going. HostService::start builds the session manager and a cancel signal and spawns
 * run_connection_task, which repeats run_connection with a pause between attempts until one
 * succeeds or the signal fires. One attempt goes in a fixed order: token, socket, join, session
 * sync, command loop. The handle and the task share only the signal and the shared objects, so
 * stop() requests the end and does not wait for it.
 */
#include "host/service.h"

#include <utility>

#include "host/commands.h"
#include "host/join.h"
#include "host/service_log.h"
#include "host/sync.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace TarnWickV2::host {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The default for seams.make_sessions; it carries the session part of the configuration over to
// the manager's settings.
std::shared_ptr<session::SessionTable> make_session_manager(ExecutorHandle executor,
                                                            std::shared_ptr<HostController> controller,
                                                            const HostServiceConfig& config) {
  session::SessionSettings settings;
  settings.session_bin_path = config.session_bin_path;
  settings.session_bin_args = config.session_bin_args;
  settings.session_pipe_prefix = config.session_pipe_prefix;
  settings.session_endpoint_template = config.session_endpoint_template;
  settings.executor_mode = config.executor_mode;
  settings.verify_client = config.verify_client;
  return std::make_shared<session::SessionManager>(std::move(executor), std::move(controller),
                                                   std::move(settings));
}

}  // namespace

platform::Result<HostService, HostServiceError> HostService::start(platform::asio::any_io_executor ex,
                                                                   ExecutorHandle executor_client,
                                                                   std::shared_ptr<HostController> controller,
                                                                   HostServiceConfig config,
                                                                   HostServiceSeams seams) {
  // Only the seams left unset get the real implementation, so a caller can replace a single one.
  if (!seams.clock) seams.clock = platform::steady_clock();
  if (!seams.ws) seams.ws = platform::make_websocket_connector();
  if (!seams.http) seams.http = platform::make_http_client();
  if (!seams.make_sessions) seams.make_sessions = make_session_manager;

  platform::CancelSignal shutdown;
  HostService svc;
  // The manager gets copies because the executor, the controller and the configuration are all
  // used again below; each is moved from only at its last use.
  svc.session_manager_ = seams.make_sessions(executor_client, controller, config);
  svc.controller_ = controller;
  svc.config_ = config;
  svc.executor_client_ = std::move(executor_client);
  svc.shutdown_sender_ = shutdown;
  // Set once the members are in place. Until then stop(), and so the destructor, does nothing.
  svc.live_ = true;
  QLOG_INFO(kLogTarget, "Starting host service");

  // The task gets a context of its own and no reference to svc, which is moved to the caller and
  // may be destroyed while the task is still running.
  ConnectionContext ctx{std::move(controller), config.endpoint, config.http_endpoint, shutdown,
                        svc.session_manager_, std::move(seams.clock), std::move(seams.ws),
                        std::move(seams.http), seams.active_sessions_timeout};
  // Nobody awaits the task: it ends by itself after the shutdown signal or
  // when the controller declines a reconnect.
  platform::spawn(ex, run_connection_task(std::move(ctx)), kLogTarget, "connection task");
  return svc;
}

// live_ and the sender are exchanged, not just moved, because a moved-from bool or optional keeps
// its state: the destructor of the old handle would otherwise fire the signal and end the service
// that was just handed over.
HostService::HostService(HostService&& o) noexcept
    : live_(std::exchange(o.live_, false)),
      session_manager_(std::move(o.session_manager_)),
      shutdown_sender_(std::exchange(o.shutdown_sender_, std::nullopt)),
      executor_client_(std::move(o.executor_client_)),
      config_(std::move(o.config_)),
      controller_(std::move(o.controller_)) {}

HostService& HostService::operator=(HostService&& o) noexcept {
  if (this != &o) {
    // Ends the service held so far before its sender is overwritten; after that nothing in this
    // handle could stop its task. The self-assignment test keeps a handle from stopping itself.
    stop();
    live_ = std::exchange(o.live_, false);
    session_manager_ = std::move(o.session_manager_);
    shutdown_sender_ = std::exchange(o.shutdown_sender_, std::nullopt);
    executor_client_ = std::move(o.executor_client_);
    config_ = std::move(o.config_);
    controller_ = std::move(o.controller_);
  }
  return *this;
}

HostService::~HostService() { stop(); }

void HostService::stop() {
  if (!live_) return;
  QLOG_INFO(kLogTarget, "Stopping host service");
  // Taking the sender out means the signal is fired at most once, even when the destructor runs
  // after an explicit stop().
  if (auto sender = std::exchange(shutdown_sender_, std::nullopt)) sender->fire();
}

namespace {

// Reports the end of the task; the task ends whatever the answer.
platform::awaitable<void> report_disconnected(HostController& controller) {
  if (auto r = co_await controller.on_connection_state_changed(ConnectionState::Disconnected); !r)
    QLOG_ERROR(kLogTarget, "Failed to notify disconnected state: {}", r.error().text());
}

}  // namespace

// Takes the context by value so that it lives in the coroutine frame for as long as the task runs.
// The controller is told Initializing once, at the start, and Disconnected once, on either way
// out; a failure to deliver these is logged and changes nothing.
platform::awaitable<void> run_connection_task(ConnectionContext ctx) {
  if (auto r = co_await ctx.controller->on_connection_state_changed(ConnectionState::Initializing); !r)
    QLOG_ERROR(kLogTarget, "Failed to notify initializing state: {}", r.error().text());
  bool first_attempt = true;
  for (;;) {
    // Also covers the first pass: a service stopped before its task gets going makes no connection
    // attempt.
    if (ctx.shutdown.fired()) break;
    if (!first_attempt) {
      // The pause gives way to the shutdown signal: a handle dropped while
      // the task waits must not get one more attempt (which could join and
      // start sessions for a service that is already gone).
      co_await (ctx.clock->sleep_for(RECONNECT_DELAY) || ctx.shutdown.wait());
      if (ctx.shutdown.fired()) break;
    }
    first_attempt = false;
    auto outcome = co_await run_connection(ctx);
    // Success here means "do not reconnect" and ends the task for good. An error goes round the
    // loop again after the pause.
    if (outcome) {
      co_await report_disconnected(*ctx.controller);
      co_return;
    }
    // A failed attempt is not logged here: its stages logged what they saw.
  }
  QLOG_INFO(kLogTarget, "Connection task cancelled");
  co_await report_disconnected(*ctx.controller);
}

// Makes one attempt. An error asks the task to try again, and a value tells it to finish; the
// value can come only from the command loop at the end.
platform::awaitable<platform::Result<void>> run_connection(ConnectionContext& ctx) {
  auto token = co_await ctx.controller->get_auth_token();
  if (!token) {
    QLOG_ERROR(kLogTarget, "Failed to get auth token: {}", token.error().text());
    auto reason = DisconnectReason::authentication_failed();
    auto again = co_await ctx.controller->on_disconnect(std::move(reason));
    if (!again) QLOG_ERROR(kLogTarget, "Error in on_disconnect callback: {}", again.error().text());
    // The attempt fails whatever the answer: the task tries again later.
    co_return platform::fail(again && *again ? "Token fetch failed" : "Authentication failed");
  }

  const std::string url = ws_url(ctx.endpoint);
  QLOG_INFO(kLogTarget, "Connecting to WebSocket: {}", url);
  // Built before connecting, so a token that cannot form a header fails the attempt without
  // opening a socket.
  auto authorization = bearer_header(*token);
  if (!authorization) co_return platform::fail(authorization.error().text());

  platform::HttpHeaders headers;
  headers.emplace_back("Authorization", std::move(*authorization));
  // The connector bounds every step of the opening, so a silent server
  // cannot keep the task from ever seeing the shutdown signal.
  auto conn = co_await ctx.ws->connect(url, std::move(headers));
  if (!conn) co_return platform::fail(conn.error().text());
  QLOG_INFO(kLogTarget, "WebSocket connected successfully");

  // Connected is reported only after the join has succeeded; an open socket alone is not enough.
  if (auto joined = co_await run_join_sequence(**conn, *ctx.clock); !joined) {
    const std::string text = joined.error().text();
    QLOG_ERROR(kLogTarget, "Join sequence failed: {}", text);
    co_return platform::fail("Join failed: " + text);
  }
  QLOG_INFO(kLogTarget, "Join sequence completed successfully");
  if (auto r = co_await ctx.controller->on_connection_state_changed(ConnectionState::Connected); !r)
    QLOG_ERROR(kLogTarget, "Failed to notify connected state: {}", r.error().text());

  // The command loop starts only when this has finished, so this connection never syncs the
  // session table and runs commands on it at the same time. No result is checked, so the attempt
  // goes on to the loop in any case.
  co_await sync_active_sessions(*ctx.http, ctx.endpoint, ctx.http_endpoint, *token, *ctx.sessions,
                                ctx.active_sessions_timeout);
  // The loop's result becomes the attempt's result. The connection is owned by this coroutine's
  // frame, so awaiting the loop here keeps the reference passed to it valid until it returns.
  co_return co_await run_command_loop(**conn, ctx.shutdown, *ctx.controller, *ctx.sessions);
}

}  // namespace TarnWickV2::host
