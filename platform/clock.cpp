/*
 * Supplies a clock on real time through Asio timers and a manual one that moves only when advance
 * is called. ManualClock keeps its time, its record of sleeps and its parked waiters under one
 * mutex. Its sleeps park with a deadline as their key, and advance moves the time, then wakes
 * those that are due.
 */
#include "platform/clock.h"

#include <thread>

namespace platform {
namespace {
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  awaitable<void> sleep_for(duration d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
  }
  awaitable<bool> elapse(duration d) override {
    // Asio by default throws when an already cancelled coroutine awaits an operation, so the state
    // is looked at first and reported as false.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(asio::as_tuple(use_awaitable));
    co_return !ec;
  }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto c = std::make_shared<SteadyClock>();
  return c;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

awaitable<void> ManualClock::sleep_for(duration d) {
  auto self = shared_from_this();
  // The shared pointer handed over keeps the clock alive while the sleeper is parked.
  const bool slept = co_await park_sleeper(std::move(self), d);
  if (!slept) throw boost::system::system_error(asio::error::operation_aborted);
}

awaitable<bool> ManualClock::elapse(duration d) { return park_sleeper(shared_from_this(), d); }

awaitable<bool> ManualClock::park_sleeper(std::shared_ptr<ManualClock> self, duration d) {
  time_point deadline;
  {
    std::lock_guard lock(self->mu_);
    self->sleeps_.push_back(d);
    // Recorded and computed under one lock, so the deadline matches the time at which the sleep
    // was noted. At time 10, a sleep of 5 is due at 15.
    deadline = self->now_ + d;
  }
  auto ec = co_await detail::park_ec(self->mu_, self->waiters_, deadline, [&] { return deadline <= self->now_; },
                                     [](bool) {});
  co_return !ec;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (auto& e : waiters_.take_if([&](time_point deadline) { return deadline <= now_; })) e.wake();
}

std::vector<Clock::duration> ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
  // The limit runs on real time, because this clock may stand still throughout. A limit of zero
  // still gets the one check after the loop.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (sleepers() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sleepers() >= n;
}

}  // namespace platform
