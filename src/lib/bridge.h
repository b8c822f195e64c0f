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

namespace vexaloft_host_v2_lib {

// Handles an application command (true) or answers that it does not know it (false).
using Dispatcher = std::function<bool(platform::desktop::Call&)>;

void route_call(ShellApp& app, const Dispatcher& dispatch, platform::desktop::Call call);

// The shell plug-in's default scope for links it opens.
inline constexpr const char* kOpenScope = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
bool open_scope_allows(std::string_view path);

}  // namespace vexaloft_host_v2_lib
