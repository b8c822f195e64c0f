#pragma once
// The tray over the desktop shell: the tray module's TrayShell and MainWindow
// over the shell's windows (window "main"), wired into the application's tray
// seam (created during set-up, refreshed through ShellApp::refresh_tray_menu,
// dropped on the main thread when the event loop has ended).
#include "src/lib/app.h"

namespace vexaloft_host_v2_lib {

// Installs the tray hooks on `app`. Before set-up has created the icon a
// refresh does nothing.
void wire_tray(ShellApp& app);

}  // namespace vexaloft_host_v2_lib
