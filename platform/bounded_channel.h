#pragma once
// A bounded multi-producer, single-consumer channel of T.
//
// send() waits while `capacity` values are queued and fails once the receiver
// is gone; receive() waits for a value and gives nothing once every sender is
// gone and the queue is empty. Both waits are cancellable without losing a
// value: a value moves only under the lock, at the moment a waiter claims it,
// so a receive that loses a race (for example in `||`) takes nothing.
//
// Senders are copyable (every copy counts as a producer); the receiver is
// move-only. Thread-safe.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

namespace detail {
template <class T>
struct BoundedChannelState {
  explicit BoundedChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitQueue<> receivers;  // the one consumer, when parked
  WaitQueue<> senders_waiting;

  // Wakes the first parked waiter of `q` that still waits. Called under mu.
  static void wake_one(WaitQueue<>& q) {
    while (!q.empty())
      if (q.pop_front().wake()) return;
  }
  static void wake_all(WaitQueue<>& q) {
    for (auto& w : q.take_all()) w.wake();
  }
};
}  // namespace detail

template <class T>
class BoundedSender {
  using State = detail::BoundedChannelState<T>;

 public:
  explicit BoundedSender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
  BoundedSender(const BoundedSender& o) : s_(o.s_) { attach(); }
  BoundedSender(BoundedSender&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedSender() { detach(); }

  // Queues `v`, waiting while the channel is full. False (the value is
  // dropped) when the receiver is gone. Cancellable (throws operation_aborted;
  // nothing was queued then).
  awaitable<bool> send(T v) {
    auto s = s_;
    if (!s) co_return false;
    for (;;) {
      bool done = false, sent = false;
      co_await detail::park(
          s->mu, s->senders_waiting, 0,
          [&] {
            if (!s->receiver_alive) return done = true;
            if (s->queue.size() >= s->capacity) return false;
            s->queue.push_back(std::move(v));
            State::wake_one(s->receivers);
            return done = sent = true;
          },
          // A wake that reached us after we gave up goes to the next sender.
          [&](bool handed) {
            if (handed) State::wake_one(s->senders_waiting);
          });
      if (done) co_return sent;
      // Woken because room appeared (or the receiver went); claim it above.
    }
  }

  // True once the receiver was destroyed.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::lock_guard lock(s->mu);
    if (--s->senders == 0) State::wake_all(s->receivers);
  }
  std::shared_ptr<State> s_;
};

template <class T>
class BoundedReceiver {
  using State = detail::BoundedChannelState<T>;

 public:
  explicit BoundedReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~BoundedReceiver() { release(); }

  // The next value; empty once every sender is gone and nothing is queued.
  // Cancellable (throws operation_aborted; nothing was taken then).
  awaitable<std::optional<T>> receive() {
    auto s = s_;
    for (;;) {
      bool done = false;
      std::optional<T> out;
      co_await detail::park(
          s->mu, s->receivers, 0,
          [&] {
            if (!s->queue.empty()) {
              out.emplace(std::move(s->queue.front()));
              s->queue.pop_front();
              State::wake_one(s->senders_waiting);
              return done = true;
            }
            return done = (s->senders == 0);
          },
          [](bool) {});
      if (done) co_return out;
    }
  }

  // Whether every sender is gone and nothing is queued.
  bool closed_and_empty() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

 private:
  // Drops what is queued and fails every waiting and later send.
  void release() {
    if (!s_) return;
    auto s = std::exchange(s_, nullptr);
    std::deque<T> dropped;
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
    dropped.swap(s->queue);
    State::wake_all(s->senders_waiting);
  }
  std::shared_ptr<State> s_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BoundedChannelState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace platform
