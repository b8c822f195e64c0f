// Test main of the desktop suites: ends the process without static
// destructors, which would race with the threads GLib, GIO and WebKit keep
// running until the very end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/runtime_watchdog.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  support::install_runtime_watchdog();
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
