#pragma once
// A private world for the fake executor: a resource folder whose
// "executor.exe" is the fake executor, its service table, and a pipe root of
// its own. An installed service really serves its pipe; the fixture removes
// it (ending the server) at the end. Free of any test framework (failures
// throw), so benchmarks use it too.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "src/service/executor_service.h"
#include "support/peers.h"

namespace manager_test {

namespace fs = std::filesystem;

inline constexpr const char* kExecutorPipe = R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)";
inline constexpr const char* kServiceName = "Vexaloft.in.quillory.app.Executor";

inline void write_executable(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the elevated command directly: the test already has the rights.
class DirectElevation final : public platform::Elevation {
 public:
  platform::awaitable<std::expected<int, platform::error_code>> run(std::vector<std::string> argv) override {
    auto r = co_await platform::run_process(std::move(argv));
    if (!r) co_return std::unexpected(r.error());
    co_return r->exit_code;
  }
};

class NoTasks final : public vexaloft_host_v2_lib::service::executor_service::ScheduledTasks {
 public:
  platform::awaitable<void> delete_task(std::string) override { co_return; }
};

class ExecutorEnv {
 public:
  ExecutorEnv() {
    char tmpl[] = "/tmp/mgr-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(res());
    // The fake executor finds its generated code through PEERS_BUILD_DIR.
    support::export_peer_env();
    python = support::peer_python();
    peers_dir = support::peers_dir();
    write_executable(exe(), "#!/bin/sh\nexec " + python + " " + peers_dir + "/fake_executor/main.py \"$@\"\n");
    ::setenv("QUILLORY_PIPE_ROOT", (root / "pipes").c_str(), 1);
    ::setenv("FAKE_EXECUTOR_STATE_DIR", (root / "state").c_str(), 1);
    ::setenv("FAKE_EXECUTOR_SERVE", "1", 1);
    ::unsetenv("FAKE_EXECUTOR_FAIL");
    deps.elevation = std::make_shared<DirectElevation>();
    deps.tasks = std::make_shared<NoTasks>();
  }
  ~ExecutorEnv() {
    // Ends a serving fake executor, if one was installed.
    ::unsetenv("FAKE_EXECUTOR_FAIL");
    (void)platform::block_on(platform::run_process({exe().string(), "uninstall", "--name", kServiceName}));
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path res() const { return root / "res"; }
  fs::path exe() const { return res() / "executor.exe"; }
  fs::path logs() const { return root / "logs"; }
  fs::path requests() const { return root / "state" / "requests.jsonl"; }

  // Runs one of the executor's service command lines directly.
  int command(std::vector<std::string> args) {
    args.insert(args.begin(), exe().string());
    auto r = platform::block_on(platform::run_process(std::move(args)));
    return r ? r->exit_code : -1;
  }
  // Installs the service (which then serves its pipe); throws when it does
  // not come up.
  void install() {
    if (command({"install", "--pipe-path", kExecutorPipe, "--name", kServiceName}) != 0)
      throw std::runtime_error("the fake executor service did not install");
    if (!wait_serving()) throw std::runtime_error("the fake executor service does not serve its pipe");
  }
  // Waits (real time, bounded) until the executor's pipe accepts connections.
  bool wait_serving() {
    for (int i = 0; i < 1000; ++i) {
      if (platform::block_on(connects())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static platform::awaitable<bool> connects() {
    co_return (co_await platform::pipe::connect(kExecutorPipe)).has_value();
  }

  fs::path root;
  std::string python;
  std::string peers_dir;
  vexaloft_host_v2_lib::service::executor_service::ExecutorServiceDeps deps;
};

}  // namespace manager_test
