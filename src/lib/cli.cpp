#include "src/lib/cli.h"

#include "platform/log.h"
#include "platform/runtime.h"
#include "src/service/executor_service.h"

namespace vexaloft_host_v2_lib {
namespace {
constexpr const char* kLog = "vexaloft_host_v2_lib";
namespace es = service::executor_service;

// Runs a service flow to its end on a runtime of its own, on this thread.
template <class Flow>
platform::Result<void> block_on_flow(Flow flow) {
  try {
    return platform::block_on(flow());
  } catch (const std::exception& e) {
    return platform::fail(e.what());
  }
}
}  // namespace

platform::Result<void> handle_cli_args(ShellApp& app, const std::vector<std::string>& args) {
  if (args.size() < 2) return {};
  const std::string& arg = args[1];
  if (arg == "exit") {
    (void)block_on_flow([&] { return es::ensure_service_stopped(app); });
    app.request_exit(0);
    return {};
  }
  if (arg == "install") {
    if (auto r = block_on_flow([&] { return es::ensure_service_installed(app); }); !r) {
      QLOG_ERROR(kLog, "Failed to install service {}", r.error().message);
      app.request_exit(-1);
    } else {
      app.request_exit(0);
    }
    return {};
  }
  if (arg == "uninstall") {
    if (auto r = block_on_flow([&] { return es::uninstall_service_if_needed(app); }); !r) {
      QLOG_ERROR(kLog, "Failed to uninstall service {}", r.error().message);
      app.request_exit(-1);
    } else {
      app.request_exit(0);
    }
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
  auto* w = app.windows();
  if (w && w->has_window("main")) {
    if (auto visible = w->is_visible("main"); visible && !*visible) (void)w->show("main");
    (void)w->focus("main");
  }
  app.spawn_tray_refresh();
}

}  // namespace vexaloft_host_v2_lib
