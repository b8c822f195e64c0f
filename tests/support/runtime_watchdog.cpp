#include "support/runtime_watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime.h"
#include "platform/runtime_hook.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the watchdogs saw: the test that runs (set by the listener) and the
// latest wakes beyond the limit.
struct Record {
  std::mutex mu;
  std::string current = "(before the first test)";
  milliseconds limit = kWatchdogDefaultLimit;
  milliseconds worst{0};
  std::string report;  // one line per late wake, the first few only
  int late = 0;
};

Record& record() {
  static auto* r = new Record;  // never destroyed: runtimes may end after main
  return *r;
}

std::string current_test() {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return r.current;
}

// `during`: the test that ran when the late step fell due.
void note(milliseconds lateness, const std::string& during) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  if (lateness > r.worst) r.worst = lateness;
  if (lateness <= r.limit) return;
  if (++r.late <= 5) {
    r.report += "\n  " + std::to_string(lateness.count()) + " ms late during " + during;
  }
}

// Each step notes how late it runs: the first one against the moment the
// runtime was made, every later one against its timer.
platform::awaitable<void> watch(Clock::time_point due, std::string during) {
  platform::asio::steady_timer timer(co_await platform::asio::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    note(std::chrono::duration_cast<milliseconds>(now - due), during);
    during = current_test();
    due = now + kWatchdogPeriod;
    timer.expires_at(due);
    co_await timer.async_wait(platform::use_awaitable);
  }
}

class CurrentTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    auto& r = record();
    std::lock_guard lock(r.mu);
    r.current = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    auto& r = record();
    std::lock_guard lock(r.mu);
    r.current = "(between tests)";
  }
};

class NoRuntimeHeld : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& r = record();
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.late, 0) << "a runtime woke its watchdog later than " << r.limit.count() << " ms " << r.late
                         << " time(s) (every thread of it was held):" << r.report;
    if (std::getenv("QUILLORY_TEST_WATCHDOG_REPORT")) {
      std::fprintf(stderr, "runtime watchdog: worst lateness %lld ms\n", static_cast<long long>(r.worst.count()));
    }
  }
};

}  // namespace

void install_runtime_watchdog() {
  if (const char* v = std::getenv("QUILLORY_TEST_WATCHDOG_MS"); v && *v) {
    record().limit = milliseconds(std::strtoll(v, nullptr, 10));
  }
  platform::set_runtime_creation_hook([](platform::asio::any_io_executor ex) {
    platform::spawn(ex, watch(Clock::now(), current_test()), "test_watchdog", "runtime watchdog");
  });
  ::testing::UnitTest::GetInstance()->listeners().Append(new CurrentTest);
  ::testing::AddGlobalTestEnvironment(new NoRuntimeHeld);
}

}  // namespace support
