#pragma once
// Time as the runtime sees it, behind an interface so that every timing the
// system fixes (pauses, deadlines, back-off) can be driven by tests.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes after `d`; cancellable (throws operation_aborted).
  virtual awaitable<void> sleep_for(duration d) = 0;
  // As sleep_for, for the time-out branch of a race, which usually loses:
  // true once `d` has passed, false when cancelled first; never throws.
  virtual awaitable<bool> elapse(duration d) = 0;
};

// The real steady clock with Asio timers.
std::shared_ptr<Clock> steady_clock();

// A clock that moves only when told. Every sleep is recorded, so tests can
// check an exact schedule (e.g. a back-off) without waiting for it.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  time_point now() const override;
  awaitable<void> sleep_for(duration d) override;
  awaitable<bool> elapse(duration d) override;

  // Moves time forward and wakes every sleeper that is due.
  void advance(duration d);
  // Durations of all sleeps started so far, in order.
  std::vector<duration> sleeps() const;
  // Number of sleeps currently parked.
  std::size_t sleepers() const;
  // Waits (polling the runtime, real time bounded by `limit`) until at least
  // `n` sleepers are parked. For tests only.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  // One sleeper, parked until its deadline; false when cancelled first.
  static awaitable<bool> park_sleeper(std::shared_ptr<ManualClock> self, duration d);

  mutable std::mutex mu_;
  time_point now_{};
  std::vector<duration> sleeps_;
  detail::WaitQueue<time_point> waiters_;
};

}  // namespace platform
