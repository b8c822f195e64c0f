#include "src/lib/loading.h"

#include "platform/desktop/main_thread.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {

platform::Result<void> update_splash_progress(ShellApp& app, const std::string& phase, uint32_t progress) {
  nlohmann::json payload = nlohmann::json::array({phase, progress});
  return app.emit("splash-progress", payload);
}

platform::awaitable<platform::Result<void>> mark_frontend_loaded(std::shared_ptr<ShellApp> app) {
  bool show_main = true;
  if (auto state = app->states().try_state<SetupState>()) {
    std::lock_guard lock(state->mu);
    show_main = state->show_main_window;
  }
  if (show_main) {
    // The replacement runs on the main thread, in this order, as one request.
    // The job is a named local: g++ 12 destroys a capturing lambda that is a
    // temporary of a co_await twice, which dropped one reference to the app
    // per call.
    auto replace_splash = [app]() -> bool {
      auto* w = app->windows();
      if (!w || !w->has_window("splashscreen")) return false;
      if (!window::show_main_window(w) || !w->close("splashscreen")) return false;
      return w->emit("app-ready", "null").has_value();
    };
    co_await platform::desktop::on_main(std::move(replace_splash));
  }
  co_return co_await app->refresh_tray_menu();
}

}  // namespace vexaloft_host_v2_lib
