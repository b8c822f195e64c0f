#pragma once
// The main and notifications windows: the main window's close request hides
// it; the window commands of the bridge show, hide and place them. Windows
// are found by label at every use. Main thread only.
#include <cstdint>
#include <memory>

#include "platform/result.h"
#include "src/lib/app.h"
#include "src/window/placement.h"

namespace vexaloft_host_v2_lib::window {

// Makes a close request of "main" hide it instead. Error: "Main window not found".
platform::Result<void> setup_window_close_handler(ShellApp& app);
// The close handler: hides main, emits "window-hidden", starts a tray refresh.
// Returns true: the close is prevented.
bool on_main_window_close_request(ShellApp& app);

platform::Result<void> show_window(ShellApp& app);
platform::Result<void> hide_window(ShellApp& app);
platform::Result<void> show_notifications(ShellApp& app);
platform::Result<void> hide_notifications(ShellApp& app);
platform::Result<void> resize_notifications(ShellApp& app, uint32_t height);
platform::Result<void> position_notifications_window(ShellApp& app);

}  // namespace vexaloft_host_v2_lib::window
