#include "src/lib/cli.h"

#include "platform/desktop/main_thread.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/service/executor_service.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {
namespace {
constexpr const char* kLog = "vexaloft_host_v2_lib";
namespace es = service::executor_service;

// The service flow of "exit", "install" or "uninstall", then the exit it
// asks for. The flow waits for the elevated executor with no time limit (a
// password prompt may stay open), so it runs as a task on the runtime and
// the windows and the tray stay live meanwhile.
platform::awaitable<void> run_service_flow(std::shared_ptr<ShellApp> app, std::string arg) {
  platform::Result<void> r;
  try {
    if (arg == "exit") {
      r = co_await es::ensure_service_stopped(*app);
    } else if (arg == "install") {
      r = co_await es::ensure_service_installed(*app);
    } else {
      r = co_await es::uninstall_service_if_needed(*app);
    }
  } catch (const std::exception& e) {
    r = platform::fail(e.what());
  }
  int code = 0;
  if (!r && arg == "install") {
    QLOG_ERROR(kLog, "Failed to install service {}", r.error().message);
    code = -1;
  } else if (!r && arg == "uninstall") {
    QLOG_ERROR(kLog, "Failed to uninstall service {}", r.error().message);
    code = -1;
  }
  // Runtime -> main thread: the exit request belongs to the event loop (a
  // loop that has ended already drops it).
  platform::desktop::invoke_on_main([app, code] { app->request_exit(code); });
}
}  // namespace

platform::Result<void> handle_cli_args(ShellApp& app, const std::vector<std::string>& args) {
  if (args.size() < 2) return {};
  const std::string& arg = args[1];
  if (arg == "exit" || arg == "install" || arg == "uninstall") {
    platform::spawn(app.runtime(), run_service_flow(app.shared_from_this(), arg), kLog, "service flow " + arg);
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

void on_second_instance(ShellApp& app, const std::vector<std::string>& args) {
  if (auto r = handle_cli_args(app, args); !r) {
    QLOG_WARN(kLog, "arguments of a second start not handled: {}", r.error().message);
  }
  (void)window::show_main_window(app.windows());
  app.spawn_tray_refresh();
}

}  // namespace vexaloft_host_v2_lib
