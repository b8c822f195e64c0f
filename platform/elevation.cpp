/*
 * Prefixes the command with pkexec unless the effective user is root, awaits run_process, and
 * shares one stateless instance among callers.
 */
#include "platform/elevation.h"

#include <unistd.h>

namespace platform {
namespace {
class SystemElevation final : public Elevation {
 public:
  awaitable<std::expected<int, error_code>> run(std::vector<std::string> argv) override {
    if (::geteuid() != 0) argv.insert(argv.begin(), "pkexec");
    ProcessOptions opts;
    opts.stdout_mode = opts.stderr_mode = opts.stdin_mode = Stdio::Inherit;
    auto r = co_await run_process(std::move(argv), opts);
    if (!r) co_return std::unexpected(r.error());
    // A dismissed pkexec prompt also lands here, as pkexec's own exit code rather than an error.
    co_return r->exit_code;
  }
};
}  // namespace

std::shared_ptr<Elevation> system_elevation() {
  static auto e = std::make_shared<SystemElevation>();
  return e;
}

}  // namespace platform
