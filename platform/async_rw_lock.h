#pragma once
// FIFO asynchronous reader-writer lock guarding a value of type T. Readers
// share, writers are exclusive, and waiters are served strictly in arrival
// order (a queued writer holds back later readers, so writers never starve).
// A cancelled wait leaves the queue. Thread-safe; guards may outlive the lock.
#include <memory>
#include <mutex>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

template <class T>
class AsyncRwLock {
  enum class Kind { Read, Write };
  struct State {
    template <class... A>
    explicit State(A&&... a) : value(std::forward<A>(a)...) {}
    std::mutex mu;
    int readers = 0;
    bool writer = false;
    detail::WaitQueue<Kind> waiters;
    T value;

    // Grants the lock to the queue's head (and the readers right behind it).
    // Called under mu. A waiter that gave up meanwhile is skipped.
    void grant() {
      while (!waiters.empty() && !writer) {
        auto& head = waiters.front();
        const Kind k = head.tag;
        if (k == Kind::Write && readers > 0) return;
        if (waiters.pop_front().wake()) {
          if (k == Kind::Write) writer = true; else ++readers;
        }
      }
    }
    void release_locked(Kind k) {
      if (k == Kind::Write) writer = false; else --readers;
      grant();
    }
    void release(Kind k) {
      std::lock_guard lock(mu);
      release_locked(k);
    }
  };

  template <Kind K>
  class GuardT {
   public:
    GuardT() = default;
    explicit GuardT(std::shared_ptr<State> s) : s_(std::move(s)) {}
    GuardT(GuardT&&) noexcept = default;
    GuardT& operator=(GuardT&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~GuardT() { unlock(); }
    auto& operator*() const {
      if constexpr (K == Kind::Read) return std::as_const(s_->value); else return s_->value;
    }
    auto* operator->() const { return &**this; }
    void unlock() {
      if (auto s = std::exchange(s_, nullptr)) s->release(K);
    }

   private:
    std::shared_ptr<State> s_;
  };

 public:
  using ReadGuard = GuardT<Kind::Read>;
  using WriteGuard = GuardT<Kind::Write>;

  template <class... A>
  explicit AsyncRwLock(A&&... a) : s_(std::make_shared<State>(std::forward<A>(a)...)) {}

  awaitable<ReadGuard> read() {
    co_await acquire(Kind::Read);
    co_return ReadGuard(s_);
  }
  awaitable<WriteGuard> write() {
    co_await acquire(Kind::Write);
    co_return WriteGuard(s_);
  }

 private:
  awaitable<void> acquire(Kind k) {
    auto s = s_;
    co_await detail::park(
        s->mu, s->waiters, k,
        [&] {
          const bool free_now = s->waiters.empty() && !s->writer && (k == Kind::Read || s->readers == 0);
          if (free_now) {
            if (k == Kind::Write) s->writer = true; else ++s->readers;
          }
          return free_now;
        },
        [&](bool handed) {
          if (handed) s->release_locked(k);
          else s->grant();  // a departed head may have held back the waiters after it
        });
  }

  std::shared_ptr<State> s_;
};

}  // namespace platform
