#pragma once
// The running program's own file (the stand-in for GetModuleFileNameW).
#include <filesystem>

#include "platform/result.h"

namespace platform {

// The absolute path of the running program, links resolved; read from the
// system once, on the first call. The error is the system's text.
Result<std::filesystem::path> program_path();

}  // namespace platform
