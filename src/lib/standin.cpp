/*
 * Supplies a fixed three-window configuration and a small command handler, enough to run the shell
 * on one built-in page. The main window starts hidden while the splash window is up, and the
 * "mark_frontend_loaded" command swaps them. The handler answers the other commands before it
 * returns, but runs that swap as a task which replies later.
 */
#include "src/lib/standin.h"

#include <cstdlib>

#include "platform/runtime.h"
#include "src/lib/loading.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib::standin {
namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Quillory</title></head>
<body><p id="where"></p><script>document.getElementById('where').textContent = location.pathname;</script></body></html>)";

// Sets the look the three windows share; build_config then overrides what differs, and a field set
// in neither place keeps WindowSpec's default.
platform::desktop::WindowSpec spec(std::string label, std::string url, std::optional<std::string> title, double w,
                                   double h) {
  platform::desktop::WindowSpec s;
  s.label = std::move(label);
  s.url = std::move(url);
  s.title = std::move(title);
  s.width = w;
  s.height = h;
  s.transparent = true;
  s.decorations = false;
  s.resizable = false;
  return s;
}

}  // namespace

platform::Result<AppConfig> build_config() {
  AppConfig c;
  c.product_name = "Quillory Streamer";
  c.version = "0.9.0";
  c.identifier = "in.quillory.app";
  auto main = spec("main", "index.html", c.product_name, 800, 500);
  main.visible = false;
  auto splash = spec("splashscreen", "/splashscreen", "Loading...", 600, 100);
  splash.center = true;
  splash.always_on_top = true;
  splash.skip_taskbar = true;
  auto notifications = spec("notifications", "/notifications", std::nullopt, 360, 10);
  notifications.visible = false;
  notifications.focus = false;
  notifications.always_on_top = true;
  notifications.skip_taskbar = true;
  c.windows = {main, splash, notifications};
  c.plugins = {{"executor", {{"config", "config.yaml"}, {"pipe", R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)"}}},
               {"session", {{"pipe_prefix", R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\\)"}}}};
  // Test hook: drop a plug-in section to see start-up refuse it.
  if (const char* drop = std::getenv("QUILLORY_TEST_DROP_PLUGIN")) c.plugins.erase(drop);
  // 32 x 32 pixels at four bytes each make 4096 bytes, matching the 32 x 32 icon that wire_tray
  // declares; all 0xff is opaque white.
  c.icon_rgba.assign(32 * 32 * 4, 0xff);
  c.assets = [](std::string_view path) -> std::optional<platform::desktop::Asset> {
    // Other paths all get the same page, so "index.html" and "/splashscreen" both load, while
    // "/app.js" is reported absent instead of being answered with HTML.
    if (path.ends_with(".js")) return std::nullopt;
    return platform::desktop::Asset{kPage, "text/html"};
  };
  c.allows = [](std::string_view label, std::string_view) {
    return label == "main" || label == "splashscreen" || label == "notifications";
  };
  return c;
}

Dispatcher make_dispatcher(std::shared_ptr<ShellApp> app) {
  // The weak reference keeps this handler from prolonging the application's life. Returning true
  // means the reply was sent or a task will send it; false means nothing was replied here.
  return [weak = std::weak_ptr<ShellApp>(app)](platform::desktop::Call& call) -> bool {
    auto app = weak.lock();
    if (!app) return false;
    auto sync = [&](platform::Result<void> r) {
      r ? call.reply->resolve("null") : call.reply->reject(r.error().message);
      return true;
    };
    if (call.cmd == "show_window") return sync(window::show_window(*app));
    if (call.cmd == "hide_window") return sync(window::hide_window(*app));
    if (call.cmd == "show_notifications") return sync(window::show_notifications(*app));
    if (call.cmd == "hide_notifications") return sync(window::hide_notifications(*app));
    if (call.cmd == "resize_notifications") {
      auto h = call.args.find("height");
      // A missing height, -5 or 40.5 is rejected; 40 passes.
      if (h == call.args.end() || !h->is_number_unsigned()) {
        call.reply->reject("invalid args `height` for command `resize_notifications`");
        return true;
      }
      return sync(window::resize_notifications(*app, h->get<uint32_t>()));
    }
    if (call.cmd == "update_splash_progress") {
      // Unlike the height above, a missing phase or progress is no error: it becomes an empty text
      // or 0.
      return sync(update_splash_progress(*app, call.args.value("phase", ""), call.args.value("progress", 0u)));
    }
    if (call.cmd == "mark_frontend_loaded") {
      // The hand-over suspends for window work and the tray refresh, so it cannot be answered
      // inline. The task holds its own references to the application and the reply and does not
      // touch `call` after this function returns.
      platform::spawn(
          app->runtime(),
          [app, reply = call.reply]() -> platform::awaitable<void> {
            auto r = co_await mark_frontend_loaded(app);
            r ? reply->resolve("null") : reply->reject(r.error().message);
          },
          "vexaloft_host_v2_lib", "mark_frontend_loaded");
      return true;
    }
    return false;
  };
}

}  // namespace vexaloft_host_v2_lib::standin
