#include "session/supervisor.h"

#include <fmt/format.h>

#include <limits>

#include "platform/grpc_status.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "session/ipc.h"
#include "session/server.h"

namespace TarnWickV2::session {

using namespace platform::asio::experimental::awaitable_operators;
using elevated_executor::client::StartServiceStream;
namespace asio = platform::asio;

namespace {

constexpr const char* kTarget = "TarnWickV2::session";

enum class RunEnd { Restart, Stop };

// The executor's reports, by ServiceState value; anything above Restarting
// counts as Running.
enum class ReportedState { Running, Exited, Failed, Restarting };
ReportedState reported_state(int state) {
  switch (state) {
    case 1: return ReportedState::Exited;
    case 2: return ReportedState::Failed;
    case 3: return ReportedState::Restarting;
    default: return ReportedState::Running;
  }
}

using platform::status_text;

// Waits until `signal` fires; never completes otherwise (stands for "no more
// events from here" inside a race).
asio::awaitable<void> forever(platform::CancelSignal signal) { co_await signal.wait(); }

// Identification wait, the executor's side: reads reports until one decides
// the attempt. Running (and unknown states) and Restarting keep waiting.
asio::awaitable<SessionError> watch_start(StartServiceStream& stream) {
  for (;;) {
    auto item = co_await stream.read();
    if (!item) co_return SessionError::other("Failed to start session process: " + status_text(item.error()));
    if (!*item) co_return SessionError::other("Session process disconnected unexpectedly.");
    switch (reported_state((*item)->state())) {
      case ReportedState::Running:
        QLOG_INFO(kTarget, "Session service process started successfully.");
        break;
      case ReportedState::Exited: co_return SessionError::other("Session process exited unexpectedly.");
      case ReportedState::Failed: co_return SessionError::other("Session process failed to start.");
      case ReportedState::Restarting:
        QLOG_ERROR(kTarget, "Session process unexpected state");
        break;
    }
  }
}

// SessionInner's view of the executor's stream during a run: completes when a
// report ends the run (after logging it). After the stream's end it stops
// watching it and waits for the run's other events.
asio::awaitable<void> watch_run(StartServiceStream& stream, platform::CancelSignal never) {
  for (;;) {
    auto item = co_await stream.read();
    if (!item) {
      QLOG_ERROR(kTarget, "Session process ended with error: {}", status_text(item.error()));
      co_return;
    }
    if (!*item) {
      QLOG_DEBUG(kTarget, "SessionInner loop started");
      co_await forever(never);
      co_return;
    }
    switch (reported_state((*item)->state())) {
      case ReportedState::Running:
        QLOG_INFO(kTarget, "Session service process started successfully.");
        QLOG_DEBUG(kTarget, "SessionInner loop started");
        break;
      case ReportedState::Exited:
        QLOG_ERROR(kTarget, "Session process exited unexpectedly. Exiting SessionInner loop");
        co_return;
      case ReportedState::Failed:
        QLOG_ERROR(kTarget, "Session process failed to start. Exiting SessionInner loop");
        co_return;
      case ReportedState::Restarting:
        QLOG_ERROR(kTarget, "Session process unexpected state. Exiting SessionInner loop");
        co_return;
    }
  }
}

// Watches one run until the pipe server stops, the program's connection
// ends, the executor reports the program gone, or the run signal fires.
// Fires the run signal on every way out, so the supervisor learns of the end.
asio::awaitable<void> session_inner(std::unique_ptr<StartServiceStream> stream,
                                    SessionHostIPCServer server,
                                    std::shared_ptr<SessionIpcHandler> handler, platform::CancelSignal run) {
  OnDrop end_run([run] { run.fire(); });
  QLOG_DEBUG(kTarget, "SessionInner loop started");
  platform::CancelSignal never;
  auto r = co_await (server.wait_stopped() || run.wait() || handler->wait_disconnected() ||
                     watch_run(*stream, never));
  switch (r.index()) {
    case 0: QLOG_ERROR(kTarget, "Session IPC server ended unexpectedly. Exiting SessionInner loop"); break;
    case 1: QLOG_INFO(kTarget, "Session process canceled. Exiting SessionInner loop"); break;
    case 2: QLOG_ERROR(kTarget, "Session IPC connection ended unexpectedly. Exiting SessionInner loop"); break;
    default: break;  // logged by watch_run
  }
  // Dropping the stream and the server (stopping it) happens here; the guard
  // fires the run signal.
}

// The run loop: actions are carried out while the program runs; the run ends
// with the session's cancellation (stop) or the run signal (restart).
asio::awaitable<RunEnd> run_loop(const SupervisorInputs& in, RunningSession run, ActionReceiver& actions) {
  for (;;) {
    std::optional<SessionAction> action;
    bool closed = false;
    if (!actions.closed_and_empty()) {
      auto r = co_await (in.cancel.wait() || run.run_signal().wait() || actions.receive());
      if (r.index() == 2) {
        action = std::move(std::get<2>(r));
        closed = !action;
      } else if (r.index() == 0) {
        QLOG_INFO(kTarget, "Session process canceled. Exiting session loop");
        co_return RunEnd::Stop;
      } else {
        QLOG_INFO(kTarget, "Session process exited. restarting session");
        co_return RunEnd::Restart;
      }
    }
    if (!action && (closed || actions.closed_and_empty())) {
      // No one can send any more: wait for the run's two other events only.
      auto r = co_await (in.cancel.wait() || run.run_signal().wait());
      if (r.index() == 0) {
        QLOG_INFO(kTarget, "Session process canceled. Exiting session loop");
        co_return RunEnd::Stop;
      }
      QLOG_INFO(kTarget, "Session process exited. restarting session");
      co_return RunEnd::Restart;
    }
    auto& d = action->disconnect_client;
    auto done = co_await run.handler()->clients()->disconnect(d.client_id, d.reason);
    if (!done) QLOG_WARN(kTarget, "disconnect_client action failed: {}", done.error().debug());
  }
}

}  // namespace

std::chrono::microseconds pause_before_attempt(std::uint32_t counter) {
  // 1.5^n s for n = 1..6, exact in microseconds.
  static constexpr std::chrono::microseconds table[] = {
      std::chrono::microseconds(0),       std::chrono::microseconds(1'500'000), std::chrono::microseconds(2'250'000),
      std::chrono::microseconds(3'375'000), std::chrono::microseconds(5'062'500), std::chrono::microseconds(7'593'750),
      std::chrono::microseconds(11'390'625)};
  return table[std::min<std::uint32_t>(counter, 6)];
}

std::vector<std::string> session_program_args(const SessionSettings& settings, const std::string& pipe_name,
                                              const std::string& session_id) {
  std::vector<std::string> args;
  args.reserve(5 + settings.session_bin_args.size());
  args.push_back("session");
  args.push_back("--pipe_path");
  args.push_back(pipe_name);
  args.push_back("--session");
  args.push_back(session_id);
  args.insert(args.end(), settings.session_bin_args.begin(), settings.session_bin_args.end());
  return args;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

RunningSession::RunningSession(std::string session_id, std::shared_ptr<SessionIpcHandler> handler,
                               std::shared_ptr<host::HostController> controller, platform::CancelSignal run,
                               asio::any_io_executor ex)
    : session_id_(std::move(session_id)),
      handler_(std::move(handler)),
      controller_(std::move(controller)),
      run_(std::move(run)),
      ex_(std::move(ex)) {}

RunningSession::RunningSession(RunningSession&& o) noexcept
    : session_id_(std::move(o.session_id_)),
      handler_(std::exchange(o.handler_, nullptr)),
      controller_(std::move(o.controller_)),
      run_(o.run_),
      ex_(std::move(o.ex_)) {}

RunningSession::~RunningSession() {
  if (!handler_) return;  // moved from
  run_.fire();
  platform::spawn(ex_, close_all_clients(handler_), kTarget, "close_all_clients");
}

asio::awaitable<std::expected<RunningSession, SessionError>> launch_session_process(const SupervisorInputs& in) {
  auto handler = SessionIpcHandler::create(in.session_id, in.controller, in.settings.session_endpoint_template);
  const std::string pipe_name = in.settings.session_pipe_prefix + in.session_id;
  auto ex = co_await asio::this_coro::executor;
  auto server =
      SessionHostIPCServer::start(ex, SessionHostIPCServerConfig{pipe_name, in.settings.verify_client}, handler);
  QLOG_DEBUG(kTarget, "Session IPC server started at {}", pipe_name);
  platform::CancelSignal run;

  auto args = session_program_args(in.settings, pipe_name, in.session_id);
  QLOG_INFO(kTarget, "Starting session process: {} \nwith args {}", in.settings.session_bin_path, debug_list(args));
  executor::StartServiceRequest request;
  request.set_program(in.settings.session_bin_path);
  for (auto& a : args) request.add_args(a);
  request.set_mode(static_cast<std::int32_t>(in.settings.executor_mode));
  request.set_param(0);
  request.set_flag(false);
  // The session's end is a branch of each wait here rather than a race
  // around the whole attempt: with Boost 1.81, a race of three or more
  // branches inside a branch that is cancelled can cancel its inner branches
  // before they start, and Asio then throws out of the runtime's thread.
  auto begun = co_await (in.executor->start_service(std::move(request)) || in.cancel.wait());
  if (begun.index() == 1) co_return std::unexpected(SessionError::other("Session ended before its program started"));
  auto& started = std::get<0>(begun);
  if (!started)
    co_return std::unexpected(SessionError::other("Failed to start session process: " + status_text(started.error())));
  auto stream = std::move(*started);

  // One deadline for the whole wait, however many reports arrive meanwhile.
  auto r = co_await (handler->wait_connected() || in.clock->sleep_for(kIdentificationTimeout) ||
                     watch_start(*stream) || in.cancel.wait());
  if (r.index() == 3) co_return std::unexpected(SessionError::other("Session ended before its program identified itself"));
  if (r.index() == 1)
    co_return std::unexpected(
        SessionError::initialization_timeout("Timed out waiting for session process to initialize."));
  if (r.index() == 2) co_return std::unexpected(std::move(std::get<2>(r)));
  if (auto& connected = std::get<0>(r); !connected) co_return std::unexpected(connected.error());

  QLOG_INFO(kTarget, "Session IPC connected successfully");
  platform::spawn(ex, session_inner(std::move(stream), std::move(server), handler, run), kTarget, "SessionInner");
  co_return RunningSession(in.session_id, std::move(handler), in.controller, std::move(run), ex);
}

asio::awaitable<void> report_session_ended(std::shared_ptr<host::HostController> controller, std::string session_id) {
  (void)co_await controller->on_session_state_changed(std::move(session_id), host::ConnectionState::Ended,
                                                      host::MediaState::Stopped, host::MediaState::Stopped);
}

asio::awaitable<void> run_session_supervisor(SupervisorInputs in, ActionReceiver actions) {
  (void)co_await in.controller->on_session_state_changed(in.session_id, host::ConnectionState::Starting,
                                                         host::MediaState::Stopped, host::MediaState::Stopped);
  auto ex = co_await asio::this_coro::executor;
  // Fires on every way out, also when the task is dropped mid-wait.
  OnDrop ended([ex, controller = in.controller, id = in.session_id] {
    platform::spawn(ex, report_session_ended(controller, id), kTarget, "report_session_ended");
  });

  std::uint32_t counter = 0;
  for (;;) {
    // An ended session makes no further attempt and abandons the one under
    // way: a stopped host service must not leave a session program running,
    // nor a pipe server on a name that a new service's session will use.
    if (counter == 0) {
      counter = 1;
    } else {
      const auto pause = pause_before_attempt(counter);
      co_await (in.clock->sleep_for(pause) || in.cancel.wait());
      if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
    }
    if (in.cancel.fired()) {
      QLOG_INFO(kTarget, "Session process canceled. Exiting session loop");
      break;
    }
    auto run = co_await launch_session_process(in);
    if (in.cancel.fired()) {
      // Ended during the attempt: whatever it gave is let go here.
      QLOG_INFO(kTarget, "Session process canceled. Exiting session loop");
      break;
    }
    if (!run) {
      // The next round's check ends the loop if the session ended meanwhile.
      QLOG_ERROR(kTarget, "Failed to start session: {}", run.error().debug());
      continue;
    }
    counter = 0;
    if (co_await run_loop(in, std::move(*run), actions) == RunEnd::Stop) break;
  }
}

}  // namespace TarnWickV2::session
