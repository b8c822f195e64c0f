#include "src/lib/cli.h"

#include <optional>

#include "platform/cancel_signal.h"
#include "platform/desktop/main_thread.h"
#include "platform/desktop/stop_signals.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/service/executor_service.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {
namespace {
constexpr const char* kLog = "vexaloft_host_v2_lib";
namespace es = service::executor_service;

// The service flow of "exit", "install" or "uninstall"; an escaping exception
// counts as a failure of the flow.
platform::awaitable<platform::Result<void>> service_flow(std::shared_ptr<ShellApp> app, std::string arg) {
  try {
    if (arg == "exit") co_return co_await es::ensure_service_stopped(*app);
    if (arg == "install") co_return co_await es::ensure_service_installed(*app);
    co_return co_await es::uninstall_service_if_needed(*app);
  } catch (const std::exception& e) {
    co_return platform::fail(e.what());
  }
}

// The exit code a flow's result asks for, after its error record.
int exit_code_after(const std::string& arg, const platform::Result<void>& r) {
  if (r || arg == "exit") return 0;
  if (arg == "install") {
    QLOG_ERROR(kLog, "Failed to install service {}", r.error().message);
  } else {
    QLOG_ERROR(kLog, "Failed to uninstall service {}", r.error().message);
  }
  return -1;
}

// Set-up: the flow runs to its end on a single-threaded runtime of its own,
// on this (the main) thread, before set-up goes on; the main loop is not
// running yet, so nothing of the windows' front end runs meanwhile. The
// shared runtime is left alone. The exit is requested at the end, served once
// the loop runs.
//
// SIGINT/SIGTERM while the flow waits (an elevation prompt may stay open for
// good) abandon the wait and end the application with 0, as they would once
// the loop runs; the elevated program is left to finish on its own.
platform::Result<void> run_service_flow_here(ShellApp& app, const std::string& arg) {
  std::optional<platform::asio::io_context> ctx;
  try {
    ctx.emplace(1);
  } catch (const std::exception& e) {
    return platform::fail(e.what());
  }
  platform::CancelSignal stopped;
  std::optional<platform::Result<void>> result;
  {
    platform::desktop::StopSignalWatch watch([stopped] { stopped.fire(); });
    using namespace platform::asio::experimental::awaitable_operators;
    auto race = [](std::shared_ptr<ShellApp> app, std::string arg,
                   platform::CancelSignal stopped) -> platform::awaitable<std::optional<platform::Result<void>>> {
      auto flow = service_flow(std::move(app), std::move(arg));
      auto signalled = stopped.until_fired();
      auto first = co_await (std::move(flow) || std::move(signalled));
      if (first.index() == 0) co_return std::get<0>(std::move(first));
      co_return std::nullopt;
    };
    platform::asio::co_spawn(*ctx, race(app.shared_from_this(), arg, stopped),
                             [&](std::exception_ptr e, std::optional<platform::Result<void>> r) {
                               if (e) {
                                 try {
                                   std::rethrow_exception(e);
                                 } catch (const std::exception& ex) {
                                   r = platform::fail(ex.what());
                                 } catch (...) {
                                   r = platform::fail("the service flow failed");
                                 }
                               }
                               result = std::move(r);
                               // Done: whatever the flow left behind (a wait for
                               // an abandoned elevated program) is not waited for.
                               ctx->stop();
                             });
    ctx->run();
  }
  if (!result) {
    QLOG_WARN(kLog, "service flow {} abandoned: the program was asked to end", arg);
    app.request_exit(0);
  } else {
    app.request_exit(exit_code_after(arg, *result));
  }
  return {};
}

// A running instance: the flow runs as a task on the shared runtime, so the
// windows and the tray stay live while it waits; the exit is requested on the
// main thread when it has ended.
platform::awaitable<void> run_service_flow_task(std::shared_ptr<ShellApp> app, std::string arg) {
  auto flow = service_flow(app, arg);
  auto r = co_await std::move(flow);
  int code = exit_code_after(arg, r);
  // Runtime -> main thread: the exit request belongs to the event loop (a
  // loop that has ended already drops it).
  platform::desktop::invoke_on_main([app, code] { app->request_exit(code); });
}

platform::Result<void> handle_args(ShellApp& app, const std::vector<std::string>& args, bool first_start) {
  if (args.size() < 2) return {};
  const std::string& arg = args[1];
  if (arg == "exit" || arg == "install" || arg == "uninstall") {
    if (first_start) return run_service_flow_here(app, arg);
    platform::spawn(app.runtime(), run_service_flow_task(app.shared_from_this(), arg), kLog, "service flow " + arg);
    return {};
  }
  if (arg == "update") return app.emit_json_text("force-update", "null");
  if (arg == "minimized") {
    auto state = app.states().try_state<SetupState>();
    if (!state) return platform::fail("SetupState not registered");
    std::lock_guard lock(state->mu);
    state->show_main_window = false;
    if (auto* w = app.windows(); w && w->has_window("splashscreen")) return w->hide("splashscreen");
    return {};
  }
  return platform::fail("Unknown argument: " + arg);
}
}  // namespace

platform::Result<void> handle_cli_args(ShellApp& app, const std::vector<std::string>& args) {
  return handle_args(app, args, true);
}

void on_second_instance(ShellApp& app, const std::vector<std::string>& args) {
  if (auto r = handle_args(app, args, false); !r) {
    QLOG_WARN(kLog, "arguments of a second start not handled: {}", r.error().message);
  }
  (void)window::show_main_window(app.windows());
  app.spawn_tray_refresh();
}

}  // namespace vexaloft_host_v2_lib
