#pragma once
// Keeping the processes that tests start under control: a peer started as the
// leader of its own process group and ended with everything it started, and
// the at-exit look for anything a test binary left running. A process left
// behind holds the test's output pipe open, so CTest would wait for it until
// its time-out; these helpers make such a leak a failure instead.
//
// Orphans reach us only while the test binary is a child subreaper
// (adopt_orphans(); the shared test main sets it): a peer's children then
// become ours when the peer dies, and we can reap them instead of leaving
// zombies to an init that may not reap. No test framework; header-only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace support {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';  // 'Z' for a zombie
  std::string cmdline;
};

// The whole content of a /proc file; empty when the process is gone (a read
// can fail half-way with ESRCH, which streams would throw for).
inline std::string read_proc_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Every process of the system as /proc shows it now.
inline std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string line = read_proc_file(base + "/stat");
    // "pid (comm) S ppid pgrp ...": the command name may hold spaces and ')'.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;  // gone meanwhile
    std::istringstream rest(line.substr(close + 1));
    ProcessInfo p;
    p.pid = static_cast<pid_t>(pid);
    if (!(rest >> p.state >> p.ppid >> p.pgid)) continue;
    std::string raw = read_proc_file(base + "/cmdline");
    for (char& c : raw)
      if (c == '\0') c = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    p.cmdline = raw.empty() ? line.substr(open, close - open + 1) : raw;
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

// The descendants of `root` (children, their children, ...), zombies included.
inline std::vector<ProcessInfo> descendants(pid_t root = ::getpid()) {
  const auto all = all_processes();
  std::multimap<pid_t, const ProcessInfo*> by_parent;
  for (const auto& p : all) by_parent.emplace(p.ppid, &p);
  std::vector<ProcessInfo> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = by_parent.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      out.push_back(*it->second);
      todo.push_back(it->second->pid);
    }
  }
  return out;
}

inline std::string describe(const std::vector<ProcessInfo>& ps) {
  std::string s;
  for (const auto& p : ps) s += "\n  pid " + std::to_string(p.pid) + " (" + p.state + "): " + p.cmdline;
  return s;
}

// Makes this process the reaper of orphans among its descendants.
inline bool adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Reaps every zombie child of ours without waiting. Only for children nobody
// else waits for (a group we ended, or the end of the test binary).
inline void reap_zombies(pid_t which = -1) {
  int status = 0;
  while (::waitpid(which, &status, WNOHANG) > 0) {
  }
}

// Ends process group `pgid`: SIGKILL to every member, then reaps the members
// that are (or become) our children, until no member runs any more or
// `limit` passes. Returns the members still running (empty when all ended).
inline std::vector<ProcessInfo> end_group(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  for (;;) {
    ::kill(-pgid, SIGKILL);  // again each round: a member may still have been starting one
    reap_zombies(-pgid);
    std::vector<ProcessInfo> left;
    bool ours_pending = false;
    for (auto& p : all_processes()) {
      if (p.pgid != pgid) continue;
      if (p.state != 'Z') left.push_back(p);
      else if (p.ppid == self) ours_pending = true;
    }
    if ((left.empty() && !ours_pending) || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A peer process started as the leader of its own process group: whatever
// it starts stays in the group (unless it makes a session of its own), so
// stop() ends all of it at once, also what it orphaned. The group is ended
// at the latest when this object goes.
class PeerGroup {
 public:
  static std::expected<std::unique_ptr<PeerGroup>, platform::error_code> start(
      platform::asio::any_io_executor ex, const std::vector<std::string>& argv, platform::ProcessOptions opts) {
    opts.new_process_group = true;
    auto child = platform::Child::spawn(std::move(ex), argv, opts);
    if (!child) return std::unexpected(child.error());
    return std::unique_ptr<PeerGroup>(new PeerGroup(std::move(*child)));
  }
  ~PeerGroup() { (void)stop(); }
  PeerGroup(const PeerGroup&) = delete;
  PeerGroup& operator=(const PeerGroup&) = delete;

  pid_t pid() const { return pgid_; }
  bool stopped() const { return !child_; }

  // Kills and reaps the whole group (the leader included: nobody else waits
  // for it); returns what still ran when the bound passed (normally nothing).
  std::vector<ProcessInfo> stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!child_) return {};
    auto left = end_group(pgid_, limit);
    child_.reset();  // already reaped: the Child finds nothing left to wait for
    return left;
  }

 private:
  explicit PeerGroup(std::unique_ptr<platform::Child> c) : child_(std::move(c)), pgid_(child_->pid()) {}
  std::unique_ptr<platform::Child> child_;
  pid_t pgid_;
};

// For the end of a test binary: waits up to `grace` for our descendants to
// end by themselves (reaping zombies meanwhile), then kills and reaps the
// rest. Returns what had to be killed: processes the tests left behind.
inline std::vector<ProcessInfo> end_leftovers(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  auto running = [] {
    std::vector<ProcessInfo> out;
    for (auto& p : descendants())
      if (p.state != 'Z') out.push_back(p);
    return out;
  };
  std::vector<ProcessInfo> left;
  for (;;) {
    reap_zombies();
    left = running();
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int round = 0; round < 100; ++round) {
    auto now = running();
    if (now.empty()) break;
    for (auto& p : now) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reap_zombies();
  }
  reap_zombies();
  return left;
}

}  // namespace support
