#pragma once
// The command line: the one meaningful argument of a start ("exit",
// "install", "uninstall", "update", "minimized"), at first start during
// set-up and in the running instance for every later start. Main thread only.
#include <string>
#include <vector>

#include "platform/result.h"
#include "src/lib/app.h"

namespace vexaloft_host_v2_lib {

// Acts on args[1] (args[0] is the program path). Errors: "Unknown argument: {}",
// the emit's text for "update", the shell's text of the hide for "minimized".
// For set-up: "exit", "install" and "uninstall" run their service flow to its
// end on a runtime of the call's own, blocking this thread (the main loop does
// not run yet), then request the exit ("install"/"uninstall": -1 after an
// error record when it failed, else 0). SIGINT/SIGTERM meanwhile abandon the
// flow and request 0. Another error: the runtime's, when it cannot be made.
platform::Result<void> handle_cli_args(ShellApp& app, const std::vector<std::string>& args);

// The hand-over of a later start: its arguments, then main shown and focused
// (window::show_main_window) and a tray refresh. Failures have no one to answer
// and are logged. Here a service flow runs as a task on the shared runtime and
// the loop stays live; the exit is requested when the flow has ended.
void on_second_instance(ShellApp& app, const std::vector<std::string>& args);

}  // namespace vexaloft_host_v2_lib
