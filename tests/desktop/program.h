#pragma once
// The desktop program as a real child process for tests: its standard error
// goes to a file the test reads while it runs; the process is killed and
// reaped when the handle goes, also when a test fails.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace desktop_test {

// A private HOME, XDG folders, resource and log folders; removed with it.
class ProgramEnv {
 public:
  ProgramEnv() {
    char tmpl[] = "/tmp/quillory-desktop-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* d : {"home", "config", "data", "resources", "logs"}) std::filesystem::create_directories(root / d);
  }
  ~ProgramEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::vector<std::string> vars() const {
    return {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "data").string(), "QUILLORY_RESOURCE_DIR=" + (root / "resources").string(),
            "QUILLORY_LOG_DIR=" + (root / "logs").string(), "QUILLORY_LOG_STYLE=never"};
  }
  std::filesystem::path root;
};

class Program {
 public:
  Program(const ProgramEnv& env, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    static int n = 0;
    log_ = env.root / ("stderr-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".log");
    const char* program = std::getenv("QUILLORY_PROGRAM");
    std::vector<std::string> argv{program ? program : "quillory-streamer"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& v : env.vars()) envs.push_back(v);
    for (auto& v : extra_env) envs.push_back(v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that whatever it starts goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Program() {
    if (pid_ > 0 && !code_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string err() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Limits here guard against a hang: a start on a busy machine can take
  // ten times as long as on a quiet one.
  bool logged(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    return support::eventually([&] { return err().find(text) != std::string::npos; }, limit);
  }
  // The exit status once it has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    support::eventually([&] { return exited(); }, limit);
    return code_;
  }
  bool exited() {
    if (code_) return true;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Anything it left in its group goes too.
      ::kill(-pid_, SIGKILL);
    }
    return code_.has_value();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::filesystem::path log_;
};

// Whether a visible window whose title matches `regex` exists on the display.
inline bool visible_window(const std::string& regex) {
  std::string out;
  const std::string cmd = "xdotool search --onlyvisible --name '" + regex + "' 2>/dev/null";
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return !out.empty();
}

}  // namespace desktop_test
