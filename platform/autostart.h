#pragma once
// Start at login, the stand-in for the Run key: an XDG autostart entry, the
// file <name>.desktop in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
// The entry's text is the caller's. Blocking (small file operations).
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace platform::autostart {

// Where the entry `name` lives; an error when neither XDG_CONFIG_HOME nor HOME is set.
Result<std::filesystem::path> entry_path(std::string_view name);
// Writes the entry (its folder created when missing), replacing any older one
// in one step. The error names the file and the system's text.
Result<void> write_entry(std::string_view name, std::string_view text);
// Removes the entry; a missing one counts as removed.
Result<void> remove_entry(std::string_view name);
// Whether the entry exists as a regular file.
Result<bool> has_entry(std::string_view name);

}  // namespace platform::autostart
