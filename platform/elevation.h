#pragma once
// Running a command with administrator rights, the stand-in for PowerShell's
// "Start-Process -Verb runas". The caller hands over the argument vector that
// the elevated program is to get; on Linux it runs directly when we are root
// and through pkexec otherwise. Standard streams are inherited, and the wait
// has no time limit (a prompt may stay open).
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/asio.h"
#include "platform/process.h"

namespace platform {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Runs `argv` elevated and returns its exit code, or the operating-system
  // error of starting or waiting for it.
  virtual awaitable<std::expected<int, error_code>> run(std::vector<std::string> argv) = 0;
};

// The real one: direct when root, else "pkexec" followed by argv.
std::shared_ptr<Elevation> system_elevation();

}  // namespace platform
