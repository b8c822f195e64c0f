#pragma once
// A shared one-shot signal: every holder can fire it or wait for it; firing it
// again does nothing. Long-running tasks end when their signal fires; the
// handle that owns the work fires it from its destructor.
//
// Copies share one state. Thread-safe.
#include <memory>
#include <mutex>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

class CancelSignal {
 public:
  CancelSignal() : state_(std::make_shared<State>()) {}

  // Fires the signal and wakes every waiter. Idempotent.
  void fire() const {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    for (auto& w : state_->waiters.take_all()) w.wake();
  }

  bool fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
  }

  // Completes when the signal has fired (at once if it already has).
  // Cancellable: throws operation_aborted.
  awaitable<void> wait() const {
    auto s = state_;
    co_await detail::park(s->mu, s->waiters, 0, [&] { return s->fired; }, [](bool) {});
  }

  // As wait(), for a branch of a race that usually loses: true once the
  // signal has fired, false when cancelled first, never an exception.
  awaitable<bool> until_fired() const {
    auto s = state_;
    auto ec = co_await detail::park_ec(s->mu, s->waiters, 0, [&] { return s->fired; }, [](bool) {});
    co_return !ec;
  }

  bool operator==(const CancelSignal& o) const { return state_ == o.state_; }

 private:
  struct State {
    std::mutex mu;
    bool fired = false;
    detail::WaitQueue<> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
