#pragma once
// The main and notifications windows: the main window's close request hides
// it; the window commands of the bridge show, hide and place them. Windows
// are found by label at every use. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop/shell.h"
#include "platform/result.h"
#include "src/window/placement.h"

namespace vexaloft_host_v2_lib::window {

inline constexpr const char* kMain = "main";

// The application as the windows reach it. Main thread only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The shell's windows, or null once its event loop has ended.
  virtual platform::desktop::WindowOps* windows() const = 0;
  // Makes `handler` answer close requests of window `label` (true prevents
  // the close). The host passes itself to the handler.
  virtual void on_close_request(std::string label, std::function<bool(WindowHost&)> handler) = 0;
  virtual platform::Result<void> emit_json_text(std::string_view event, std::string_view payload_json) = 0;
  // Starts a tray refresh as a task; it is not awaited.
  virtual void spawn_tray_refresh() = 0;
};

// "Show and focus the main window", the one way every caller (tray, window
// commands, second start, loading hand-over) brings it up: shows it (nothing
// changes when it is shown already) and presents it, which also lifts it out
// of the minimized state. Error: "Main window not found", or the shell's.
platform::Result<void> show_main_window(platform::desktop::WindowOps* windows);

// Makes a close request of "main" hide it instead. Error: "Main window not found".
platform::Result<void> setup_window_close_handler(WindowHost& app);
// The close handler: hides main, emits "window-hidden", starts a tray refresh.
// Returns true: the close is prevented.
bool on_main_window_close_request(WindowHost& app);

platform::Result<void> show_window(WindowHost& app);
platform::Result<void> hide_window(WindowHost& app);
platform::Result<void> show_notifications(WindowHost& app);
platform::Result<void> hide_notifications(WindowHost& app);
platform::Result<void> resize_notifications(WindowHost& app, uint32_t height);
platform::Result<void> position_notifications_window(WindowHost& app);

}  // namespace vexaloft_host_v2_lib::window
