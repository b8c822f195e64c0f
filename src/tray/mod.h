#pragma once
// The tray icon's menu and its actions: "Show Window"/"Hide Window" after the
// main window's visibility, "Start Service"/"Stop Service" after whether a
// host service runs, and "Quit". A refresh sets the items' texts from that
// state, in place (the tray host keeps the same menu); the actions read the
// state at the time of the click, never the texts.
//
// Linux trays report no left click on the icon (a click opens the menu), so
// "Show Window"/"Hide Window" is the way to bring the window back.
//
// Threads: init_tray, on_tray_menu_event and on_tray_icon_event run on
// the GTK main thread; everything that awaits runs as detached tasks on the
// runtime and reaches the windows and the tray through TrayShell::post_to_main.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/result.h"
#include "platform/tray.h"

namespace vexaloft_host_v2_lib {
class AppContext;
}

namespace vexaloft_host_v2_lib::tray {

inline constexpr const char* kTrayId = "tray";
inline constexpr const char* kDefaultTooltip = "Vexaloft Streamer";
inline constexpr std::chrono::milliseconds kQuitWait = std::chrono::seconds(1);

// The main window as the tray uses it. Main thread only.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual platform::Result<bool> is_visible() = 0;  // a minimized window counts as visible
  // Shows and focuses it, the application's one way to bring it up.
  virtual platform::Result<void> show_and_focus() = 0;
  virtual platform::Result<void> hide() = 0;
  virtual platform::Result<void> unminimize() = 0;
};

// The desktop shell as the tray uses it.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  // Main thread: the window "main", or null when there is none.
  virtual MainWindow* main_window() = 0;
  // Main thread: replaces the tray icon's menu (an error when there is no tray icon).
  virtual platform::Result<void> set_tray_menu(const platform::TrayMenu& menu) = 0;
  // Any thread: runs `fn` on the main thread later (or at once when called there).
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Any thread: ends the application with `code` once the event loop serves it.
  virtual void request_exit(int code) = 0;
};

// Starting and stopping the host service as the tray uses it.
class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual platform::awaitable<bool> is_running() = 0;
  // Refreshes the tray after a successful start.
  virtual platform::awaitable<platform::Result<bool>> start() = 0;
  // Refreshes the tray as part of the stop.
  virtual platform::awaitable<void> stop() = 0;
};

// The host service manager's ServiceStatus, start_service and stop_service.
std::shared_ptr<TrayService> app_service(std::shared_ptr<AppContext> app);

// What the tray works with: the application handle it acts on.
struct TrayContext {
  std::shared_ptr<TrayShell> shell;
  std::shared_ptr<TrayService> service;
  platform::asio::any_io_executor runtime;
  std::chrono::milliseconds quit_wait = kQuitWait;
};

enum class MainWindowState { Missing, Visible, Hidden, QueryFailed };

// Main thread: the state of the window "main".
MainWindowState query_main_window(TrayShell& shell);
// "Show Window" when the window is hidden or its state unknown, "Hide Window"
// when visible and also when there is no window "main".
std::string toggle_window_label(MainWindowState state);
// The menu as built: "Hide Window", "Start Service", a separator, "Quit".
platform::TrayMenu build_tray_menu();
// Sets the text of item `id`; false when the menu has no such item.
bool set_item_text(platform::TrayMenu& menu, std::string_view id, std::string text);

// Main thread: creates the tray icon (id "tray"; tooltip `product_name`, or
// "Vexaloft Streamer" when empty) with its menu and the click handler.
platform::Result<std::unique_ptr<platform::Tray>> init_tray(std::shared_ptr<TrayContext> ctx,
                                                            const std::string& product_name,
                                                            platform::TrayIcon icon);

// Rebuilds the menu from the current state and installs it; the error of
// installing it otherwise (the old menu stays).
platform::awaitable<platform::Result<void>> refresh_tray_menu(std::shared_ptr<TrayContext> ctx);
// Starts a refresh as a detached task; its result is dropped.
void spawn_tray_refresh(std::shared_ptr<TrayContext> ctx);

// Main thread: a click on a menu item.
void on_tray_menu_event(std::shared_ptr<TrayContext> ctx, const std::string& id);
// What a tray host reports about the icon itself.
enum class TrayIconEvent { LeftButtonUp, LeftButtonDown, RightClick, DoubleClick, Enter, Move, Leave };
// Main thread: acts only on LeftButtonUp (hide, or unminimize, then show and
// focus the main window). Linux trays never report icon clicks; kept for trays that do.
void on_tray_icon_event(std::shared_ptr<TrayContext> ctx, TrayIconEvent event);

platform::awaitable<void> toggle_service_from_tray(std::shared_ptr<TrayContext> ctx);
// Stops the host service, waits ctx->quit_wait and ends the application with 0.
platform::awaitable<void> quit_from_tray(std::shared_ptr<TrayContext> ctx);

}  // namespace vexaloft_host_v2_lib::tray
