/*
 * Shows, hides, sizes and places two desktop windows and turns a close request on the main one
 * into a hide. Functions that return a result stop with an error when the shell is null, the label
 * is unknown or a shell call they depend on fails. Showing or resizing the notifications window
 * goes through position_notifications_window, which reads monitor, scale and size from the shell
 * and leaves the arithmetic to notifications_position. Showing or hiding the main window through
 * the host ends with a tray refresh.
 */
#include "src/window/mod.h"

#include "platform/log.h"

namespace vexaloft_host_v2_lib::window {
namespace {

constexpr const char* kLog = "vexaloft_host_v2_lib::window";
constexpr const char* kNotifications = "notifications";

platform::Result<void> main_missing() { return platform::fail("Main window not found"); }
platform::Result<void> notifications_missing() { return platform::fail("Notifications window not found"); }

MonitorBounds bounds(const platform::desktop::Monitor& m) { return MonitorBounds{m.x, m.y, m.width, m.height}; }

}  // namespace

platform::Result<void> show_main_window(platform::desktop::WindowOps* w) {
  if (!w || !w->has_window(kMain)) return main_missing();
  // A failed show returns here, so focus is requested only for a window that was shown.
  if (auto r = w->show(kMain); !r) return r;
  return w->focus(kMain);
}

platform::Result<void> setup_window_close_handler(WindowHost& app) {
  QLOG_INFO(kLog, "Setting up window close handler");
  auto* w = app.windows();
  if (!w || !w->has_window(kMain)) return main_missing();
  // The lambda captures nothing and works on the host passed to it, so the stored handler keeps no
  // reference to `app`.
  app.on_close_request(kMain, [](WindowHost& host) { return on_main_window_close_request(host); });
  QLOG_INFO(kLog, "Window close handler setup complete");
  return {};
}

bool on_main_window_close_request(WindowHost& app) {
  QLOG_INFO(kLog, "Close requested on main window, hiding instead");
  // Hiding is best effort: a missing window or a failed hide does not stop the event, the tray
  // refresh or the prevented close.
  if (auto* w = app.windows(); w && w->has_window(kMain)) (void)w->hide(kMain);
  (void)app.emit_json_text("window-hidden", "null");
  app.spawn_tray_refresh();
  return true;
}

platform::Result<void> show_window(WindowHost& app) {
  if (auto r = show_main_window(app.windows()); !r) return r;
  app.spawn_tray_refresh();
  return {};
}

platform::Result<void> hide_window(WindowHost& app) {
  auto* w = app.windows();
  if (!w || !w->has_window(kMain)) return main_missing();
  if (auto r = w->hide(kMain); !r) return r;
  app.spawn_tray_refresh();
  return {};
}

platform::Result<void> hide_notifications(WindowHost& app) {
  QLOG_INFO(kLog, "hide_notifications invoked");
  auto* w = app.windows();
  if (!w || !w->has_window(kNotifications)) return notifications_missing();
  return w->hide(kNotifications);
}

platform::Result<void> show_notifications(WindowHost& app) {
  QLOG_INFO(kLog, "show_notifications invoked");
  // Placed before it is shown, so it does not appear at its old position first; if placing fails,
  // it is not shown.
  if (auto r = position_notifications_window(app); !r) {
    QLOG_WARN(kLog, "notifications positioning failed: {}", r.error().message);
    return r;
  }
  auto* w = app.windows();
  if (!w || !w->has_window(kNotifications)) {
    QLOG_WARN(kLog, "notifications window not found; was the application configuration file reloaded?");
    return notifications_missing();
  }
  QLOG_INFO(kLog, "showing notifications window");
  return w->show_without_focus(kNotifications);
}

platform::Result<void> resize_notifications(WindowHost& app, uint32_t height) {
  auto* w = app.windows();
  if (!w || !w->has_window(kNotifications)) return notifications_missing();
  // Size comes first because placement reads the outer size. The bottom edge is the fixed one, so
  // a taller window needs a smaller y.
  if (auto r = w->set_size_logical(kNotifications, kNotificationsWidth, static_cast<double>(height)); !r) return r;
  return position_notifications_window(app);
}

platform::Result<void> position_notifications_window(WindowHost& app) {
  auto* w = app.windows();
  if (!w || !w->has_window(kNotifications)) return notifications_missing();
  // The main window's monitor (also while hidden), else the primary one.
  std::optional<MonitorBounds> main_monitor, primary;
  if (w->has_window(kMain)) {
    // `m` tells whether the query worked, `*m` whether it found a monitor; when either is empty,
    // the primary monitor is asked instead.
    if (auto m = w->current_monitor(kMain); m && *m) main_monitor = bounds(**m);
  }
  if (!main_monitor) {
    if (auto m = w->primary_monitor(); m && *m) primary = bounds(**m);
  }
  auto monitor = choose_monitor(main_monitor, primary);
  if (!monitor) return std::unexpected(monitor.error());
  // From here a failed query returns before the window is moved, so it keeps its old position.
  auto scale = w->scale_factor(kNotifications);
  if (!scale) return std::unexpected(scale.error());
  auto size = w->outer_size(kNotifications);
  if (!size) return std::unexpected(size.error());
  const auto pos = notifications_position(*monitor, *scale, size->width, size->height);
  QLOG_INFO(kLog, "Positioning notifications window at ({}, {})", pos.x, pos.y);
  return w->set_position_physical(kNotifications, pos.x, pos.y);
}

}  // namespace vexaloft_host_v2_lib::window
