#pragma once
// Start at login: the program's autostart entry (platform/autostart.h), which
// launches it with "minimized", named by the application identifier.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vexaloft_host_v2_lib::autostart {

// One argument of an Exec line, quoted as the desktop-entry format asks
// (and with the string escapes of its values applied on top).
std::string exec_quote(std::string_view arg);
// The entry's text.
std::string entry_text(std::string_view name, const std::filesystem::path& program);

platform::Result<void> enable(std::string_view identifier, std::string_view name,
                              const std::filesystem::path& program);
platform::Result<void> disable(std::string_view identifier);
platform::Result<bool> is_enabled(std::string_view identifier);

}  // namespace vexaloft_host_v2_lib::autostart
