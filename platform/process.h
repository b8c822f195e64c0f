#pragma once
// Child processes: started with posix_spawn from an argument vector (never
// through a shell), waited for without holding a thread (pidfd).
#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/asio.h"

namespace platform {

enum class Stdio { Inherit, Capture, Null };

struct ProcessOptions {
  Stdio stdout_mode = Stdio::Capture;
  Stdio stderr_mode = Stdio::Capture;
  Stdio stdin_mode = Stdio::Null;
  // Extra environment entries ("NAME=value") on top of ours.
  std::vector<std::string> extra_env;
  // Starts the child as the leader of a new process group (its pid is the
  // group's id), so that it and everything it starts can be ended together.
  bool new_process_group = false;
};

struct ProcessOutput {
  // The exit code; a process killed by a signal reports 128 + the signal.
  int exit_code = 0;
  std::optional<int> signal;
  std::string out;
  std::string err;
};

// A started child. Destroying it does not kill the process; call kill().
class Child {
 public:
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits for the end (and for captured output to drain).
  awaitable<ProcessOutput> wait();
  void kill(int sig);

  static std::expected<std::unique_ptr<Child>, error_code> spawn(
      asio::any_io_executor ex, const std::vector<std::string>& argv, const ProcessOptions& opts = {});

 private:
  Child() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
};

// Starts `argv` and waits for it; the error is the operating system's error
// of starting it (for example "No such file or directory").
awaitable<std::expected<ProcessOutput, error_code>> run_process(std::vector<std::string> argv,
                                                               ProcessOptions opts);
// With the default options. An overload, not a default argument: g++ 12
// destroys a coroutine's default-argument temporary twice.
inline awaitable<std::expected<ProcessOutput, error_code>> run_process(std::vector<std::string> argv) {
  return run_process(std::move(argv), ProcessOptions{});
}

}  // namespace platform
