#pragma once
// FIFO asynchronous mutex guarding a value of type T. `co_await m.lock()`
// yields a guard that gives access to the value and unlocks on destruction;
// the lock passes to the longest waiter. A cancelled lock() leaves the queue.
//
// Never hold a std::mutex across co_await; hold this instead. Thread-safe.
// The guard may outlive the AsyncMutex object (it shares the state).
#include <memory>
#include <mutex>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

struct Empty {};

template <class T = Empty>
class AsyncMutex {
  struct State {
    template <class... A>
    explicit State(A&&... a) : value(std::forward<A>(a)...) {}
    std::mutex mu;
    bool locked = false;
    detail::WaitQueue<> waiters;
    T value;

    // Hands the lock straight to the next live waiter (`locked` stays true),
    // or frees it. Called under mu.
    void release_locked() {
      while (!waiters.empty())
        if (waiters.pop_front().wake()) return;
      locked = false;
    }
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return s_->value; }
    T* operator->() const { return &s_->value; }
    explicit operator bool() const { return s_ != nullptr; }

    void unlock() {
      if (!s_) return;
      auto s = std::exchange(s_, nullptr);
      std::lock_guard lock(s->mu);
      s->release_locked();
    }

   private:
    std::shared_ptr<State> s_;
  };

  template <class... A>
  explicit AsyncMutex(A&&... a) : s_(std::make_shared<State>(std::forward<A>(a)...)) {}

  awaitable<Guard> lock() {
    auto s = s_;
    co_await detail::park(
        s->mu, s->waiters, 0,
        [&] { return !s->locked && (s->locked = true); },
        [&](bool handed) {
          if (handed) s->release_locked();
        });
    co_return Guard(s_);
  }

  // The lock if it is free now, else an empty guard.
  Guard try_lock() {
    std::lock_guard lock(s_->mu);
    if (s_->locked) return Guard();
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform
