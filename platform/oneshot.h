#pragma once
// A one-shot value channel. The sender delivers at most one value; a sender
// destroyed without sending closes the channel, which the receiver sees as an
// empty result. Sender and receiver are move-only. Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/asio.h"
#include "platform/wait_queue.h"

namespace platform {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool closed = false;  // the sender has sent or is gone
  bool receiver_alive = true;
  WaitQueue<> waiters;

  // Marks the channel closed (optionally with a value) and wakes the receiver.
  bool close(std::optional<T> v) {
    std::lock_guard lock(mu);
    if (closed) return false;
    closed = true;
    bool delivered = false;
    if (v && receiver_alive) {
      value = std::move(v);
      delivered = true;
    }
    for (auto& w : waiters.take_all()) w.wake();
    return delivered;
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      if (s_) s_->close(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (s_) s_->close(std::nullopt);
  }

  // Delivers `v`. Returns false (and drops the value) when the receiver is
  // gone or this sender already sent.
  bool send(T v) {
    if (!s_) return false;
    return std::exchange(s_, nullptr)->close(std::move(v));
  }

  // True once the receiver was destroyed (or this sender was used up).
  bool receiver_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; empty when the sender closed without sending.
  // Cancellable (throws operation_aborted); a value that arrives later can
  // still be taken by a later call.
  awaitable<std::optional<T>> receive() {
    auto s = s_;
    co_await detail::park(s->mu, s->waiters, 0, [&] { return s->closed; }, [](bool) {});
    co_return try_take();
  }

  // The value if it has arrived, without waiting.
  std::optional<T> try_take() {
    std::lock_guard lock(s_->mu);
    return std::exchange(s_->value, std::nullopt);
  }

  bool sender_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace platform
