#include "platform/program.h"

namespace platform {

Result<std::filesystem::path> program_path() {
  // The file cannot change while the process runs.
  static const Result<std::filesystem::path> path = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot resolve the program's path: " + ec.message());
    return exe;
  }();
  return path;
}

}  // namespace platform
