#pragma once
// The fake executor (tests/peers/fake_executor) as a real process serving
// executor.Executor on its pipe, for tests and benchmarks. It runs as the
// leader of its own process group, so ending it ends every program it
// started, also those it orphaned; and it dies with the test binary. Start
// it from a thread that lives as long as it should (the test's main thread):
// the kernel's parent-death signal follows the thread that started it.
// No test framework; header-only.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "support/peers.h"
#include "support/processes.h"

namespace support {

// True when something listens on the Unix socket `path` (a connect succeeds).
inline bool accepts_connections(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

class FakeExecutor {
 public:
  // Starts `main.py serve` on `pipe_name` (recording requests under
  // `state_dir` when given; `extra_args` go to the command line, e.g.
  // "--max-calls", "200") and waits, bounded, until its pipe accepts
  // connections. Its standard error is the test's.
  static std::expected<std::unique_ptr<FakeExecutor>, std::string> start(
      platform::asio::any_io_executor ex, const std::string& pipe_name, const std::string& state_dir = {},
      std::vector<std::string> extra_env = {}, const std::vector<std::string>& extra_args = {}) {
    export_peer_env();  // the executor finds its generated code through PEERS_BUILD_DIR
    std::vector<std::string> argv = {peer_python(), peer_script("fake_executor"), "serve", "--pipe-path", pipe_name};
    if (!state_dir.empty()) {
      argv.push_back("--state-dir");
      argv.push_back(state_dir);
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Stdio::Null;
    opts.stderr_mode = platform::Stdio::Inherit;
    opts.extra_env = std::move(extra_env);
    auto group = PeerGroup::start(std::move(ex), argv, opts);
    if (!group) return std::unexpected("cannot start the fake executor: " + group.error().message());
    std::unique_ptr<FakeExecutor> self(new FakeExecutor(std::move(*group), platform::pipe::socket_path(pipe_name)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(self->socket_path_)) {
      int status = 0;
      const bool died = ::waitpid(self->group_->pid(), &status, WNOHANG) == self->group_->pid();
      if (died || std::chrono::steady_clock::now() >= until)
        return std::unexpected("the fake executor did not come up on " + self->socket_path_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return self;
  }

  ~FakeExecutor() { (void)stop(); }
  FakeExecutor(const FakeExecutor&) = delete;
  FakeExecutor& operator=(const FakeExecutor&) = delete;

  pid_t pid() const { return group_->pid(); }
  const std::string& socket_path() const { return socket_path_; }

  // Kills it and everything it started at once (no clean shutdown: the pipe
  // just goes, its socket file is removed); returns what outlived the bound
  // (normally nothing).
  std::vector<ProcessInfo> stop() {
    if (group_->stopped()) return {};
    auto left = group_->stop();
    ::unlink(socket_path_.c_str());
    return left;
  }

 private:
  FakeExecutor(std::unique_ptr<PeerGroup> g, std::string path) : group_(std::move(g)), socket_path_(std::move(path)) {}
  std::unique_ptr<PeerGroup> group_;
  std::string socket_path_;
};

}  // namespace support
