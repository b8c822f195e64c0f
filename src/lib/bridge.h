#pragma once
// Routes every call of a page: plug-in commands ("plugin:<name>|<command>")
// pass the permission list and go to the shell's own plug-ins; the
// application's commands go to the dispatcher. Main thread only.
//
// Arguments and replies are never logged: some carry tokens.
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop/shell.h"
#include "src/lib/app.h"
#include "src/lib/commands.h"

namespace vexaloft_host_v2_lib {

// Handles an application command (true) or answers that it does not know it (false).
using Dispatcher = std::function<bool(platform::desktop::Call&)>;

void route_call(ShellApp& app, const Dispatcher& dispatch, platform::desktop::Call call);

// The dispatcher of the application's 27 commands over `bodies`; task
// commands run on `runtime`.
Dispatcher app_dispatcher(std::shared_ptr<CommandBodies> bodies, platform::asio::any_io_executor runtime);

}  // namespace vexaloft_host_v2_lib
