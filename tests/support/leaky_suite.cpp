// Leaks a process on purpose: the shared test main must fail this suite and
// kill the process (see CMakeLists.txt). The process is a grandchild whose
// parent has ended, the way a peer's child is orphaned.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/runtime.h"

TEST(LeakySuite, LeavesAnOrphanRunning) {
  auto r = platform::block_on(platform::run_process(
      {"/bin/bash", "-c", "exec -a leaked-on-purpose sleep 120 >/dev/null 2>&1 & echo started"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "started\n");
}
