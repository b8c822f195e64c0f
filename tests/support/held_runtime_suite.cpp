// Holds the only thread of a runtime on purpose, longer than the watchdog's
// limit (set low for this suite, see CMakeLists.txt): the shared test main
// must fail the suite and name the lateness and the test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime.h"

TEST(HeldRuntime, BlocksItsOnlyThread) {
  platform::Runtime rt(1);
  std::promise<void> done;
  platform::asio::post(rt.executor(), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a blocking call on a runtime thread
    done.set_value();
  });
  done.get_future().wait();
  // The runtime lives on a moment, idle, so its watchdog's late step runs
  // before the runtime is torn down (torn down at once, the step was dropped).
  std::this_thread::sleep_for(std::chrono::seconds(1));
}
