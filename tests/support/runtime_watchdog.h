#pragma once
// A watchdog on every runtime a test binary makes: a task on each runtime
// sleeps for a short period again and again and measures how late it wakes.
// A wake later than the limit means every thread of that runtime was held
// (blocked by a call that should have gone to the blocking pool, or busy for
// that long), and the suite fails naming the test and the lateness.
#include <chrono>
#include <string>

namespace support {

// The limit: $QUILLORY_TEST_WATCHDOG_MS, else kDefaultLimit.
inline constexpr std::chrono::milliseconds kWatchdogDefaultLimit{2000};
inline constexpr std::chrono::milliseconds kWatchdogPeriod{100};

// Watches every runtime made from now on (call before any exists), and
// registers the check of the test run's end with GoogleTest.
void install_runtime_watchdog();

}  // namespace support
