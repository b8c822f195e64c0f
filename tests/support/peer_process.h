#pragma once
// A test peer run as a child process for the length of a test: started from
// an argument vector, killed and reaped by the destructor (also when the test
// fails). Peers that take --exit-with-parent also end if the test dies.
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/run_task.h"

namespace support {

class PeerProcess {
 public:
  PeerProcess(platform::asio::any_io_executor ex, const std::vector<std::string>& argv,
              std::vector<std::string> env = {})
      : ex_(ex) {
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Stdio::Null;
    opts.stderr_mode = platform::Stdio::Inherit;
    opts.extra_env = std::move(env);
    auto child = platform::Child::spawn(ex, argv, opts);
    if (!child) throw std::runtime_error("cannot start " + argv.at(0) + ": " + child.error().message());
    child_ = std::move(*child);
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void stop() {
    if (!child_) return;
    child_->kill(SIGKILL);
    (void)run_task(ex_, child_->wait());
    child_.reset();
  }

 private:
  platform::asio::any_io_executor ex_;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace support
