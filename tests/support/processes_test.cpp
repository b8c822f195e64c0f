// The process helpers of the test support: a peer's group is ended as a
// whole, orphans included, and nothing of it is left, not even a zombie.
#include "support/processes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/eventually.h"
#include "support/process_runtime.h"

namespace {

namespace fs = std::filesystem;

bool exists(pid_t pid) {
  for (auto& p : support::all_processes())
    if (p.pid == pid) return true;
  return false;
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  support::eventually([&] {
    std::ifstream f(file);
    return static_cast<bool>(f >> pid) && pid > 0;
  });
  return pid;
}

class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qprocXXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A leader that starts a child writing its pid to `file`, then sleeps.
  std::unique_ptr<support::PeerGroup> start_leader(const fs::path& file) {
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Stdio::Null;
    opts.stderr_mode = platform::Stdio::Null;
    auto g = support::PeerGroup::start(support::process_runtime().executor(),
                                       {"/bin/sh", "-c", "sh -c 'echo $$ > " + file.string() + "; exec sleep 120' & exec sleep 120"},
                                       opts);
    EXPECT_TRUE(g.has_value());
    return g ? std::move(*g) : nullptr;
  }
  fs::path dir_;
};

TEST_F(ProcessGroupTest, StopEndsTheLeaderAndWhatItStartedEvenOnceOrphaned) {
  // Both shapes: the leader still runs at stop, or was killed alone before
  // (its child is orphaned and adopted by this process).
  for (bool kill_leader_first : {false, true}) {
    SCOPED_TRACE(kill_leader_first);
    auto group = start_leader(dir_ / "child");
    ASSERT_TRUE(group);
    const pid_t child = read_pid(dir_ / "child");
    ASSERT_GT(child, 0);
    EXPECT_EQ(::getpgid(child), group->pid());
    if (kill_leader_first) {
      ::kill(group->pid(), SIGKILL);
      ASSERT_TRUE(support::eventually([&] {
        for (auto& p : support::all_processes())
          if (p.pid == child) return p.ppid == ::getpid();
        return false;
      })) << "the orphan was not adopted";
    }
    const pid_t leader = group->pid();
    EXPECT_TRUE(group->stop().empty());
    // Reaped, not only killed: no zombie is left either.
    EXPECT_FALSE(exists(child));
    EXPECT_FALSE(exists(leader));
    fs::remove(dir_ / "child");
  }
}

TEST_F(ProcessGroupTest, DescendantsAreFoundDownTheTree) {
  auto group = start_leader(dir_ / "child");
  ASSERT_TRUE(group);
  const pid_t child = read_pid(dir_ / "child");
  std::vector<pid_t> found;
  for (auto& p : support::descendants()) found.push_back(p.pid);
  EXPECT_NE(std::find(found.begin(), found.end(), group->pid()), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), child), found.end());
  group.reset();  // the destructor ends the group too
  EXPECT_FALSE(exists(child));
}

}  // namespace
