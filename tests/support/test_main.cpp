// The main of every test binary: logging set up as the program sets it up
// (QUILLORY_LOG, QUILLORY_LOG_STYLE), orphans of our peers adopted so they can
// be reaped, a suite that leaves a process of its own behind fails, and so
// does one that holds every thread of a runtime too long (runtime_watchdog.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"
#include "support/processes.h"
#include "support/runtime_watchdog.h"

namespace {

class NoProcessLeftBehind : public ::testing::Environment {
 public:
  void TearDown() override {
    // A little grace for children that were killed just now and are ending.
    const auto left = support::end_leftovers(std::chrono::seconds(5));
    EXPECT_TRUE(left.empty()) << "the tests left processes running (now killed):" << support::describe(left);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Detached fake executor services end with this process, also when it dies
  // before its teardown runs.
  ::setenv("FAKE_EXECUTOR_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  platform::log::init();
  if (!support::adopt_orphans()) std::fprintf(stderr, "cannot become a child subreaper: orphans escape the check\n");
  ::testing::AddGlobalTestEnvironment(new NoProcessLeftBehind);
  support::install_runtime_watchdog();
  return RUN_ALL_TESTS();
}
