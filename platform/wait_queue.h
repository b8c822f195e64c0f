#pragma once
// A list of parked asynchronous waiters, the building block of the runtime's
// own primitives (cancel signal, one-shot and bounded channels, async locks,
// manual clock, the gRPC bridges).
//
// A waiter lives in the frame of the coroutine that parks (nothing is
// allocated per wait): it holds the coroutine's completion while it is
// queued. A wake takes it off the queue and posts the completion; a
// cancellation that comes first takes it off and completes it with
// operation_aborted, reported as an error code (losing a race costs no
// exception). A wake aimed at a waiter whose context is gone is refused (the
// context's WakeGate), and the waker passes the wake on.
//
// Thread safety: the owner guards the queue with its own std::mutex and holds
// it for every call here, wakes included; nothing runs a waiter inline. A
// waiter's cancellation comes on its own strand (the branches of a race share
// their task's strand).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>

#include "platform/asio.h"
#include "platform/wake_gate.h"

namespace platform::detail {

template <class Tag>
class WaitQueue;

template <class Tag>
struct Waiter : GateLink {
  Waiter(Tag t, WakeGate* g) : tag(std::move(t)), gate(g) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Tag tag;

  // Wakes the waiter (its caller has taken it off the queue, under the
  // owner's mutex); false when its context is gone. A single wake resumes
  // the waiter on the waker's own thread when the waker runs on the
  // waiter's runtime (after the waker's current step), sparing a hop to
  // another thread; several at once are spread over the runtime.
  bool wake() { return finish(error_code{}); }

  // --- below: for WaitQueue and park ---
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;    // in the owner's queue (owner's mutex)
  bool woken = false;     // a wake was delivered (owner's mutex)
  bool continuation = true;  // the next finish may defer
  WakeGate* gate;
  // The parked completion, stored in place.
  static constexpr std::size_t kRoom = 64;
  alignas(std::max_align_t) unsigned char storage[kRoom];
  void (*resume)(Waiter*, error_code, bool) = nullptr;

  template <class Handler>
  void hold(Handler&& h) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kRoom && alignof(H) <= alignof(std::max_align_t), "completion too large");
    new (storage) H(std::forward<Handler>(h));
    resume = [](Waiter* w, error_code ec, bool defer) {
      H* p = std::launder(reinterpret_cast<H*>(w->storage));
      H handler(std::move(*p));
      p->~H();
      if (defer)
        asio::defer(asio::append(std::move(handler), ec));
      else
        asio::post(asio::append(std::move(handler), ec));
    };
    drop = [](GateLink* l) {
      auto* w = static_cast<Waiter*>(l);
      H* p = std::launder(reinterpret_cast<H*>(w->storage));
      H handler(std::move(*p));
      p->~H();
      // `handler` goes here, and with it (through its executor) the frame.
    };
  }

  // Completes the parked waiter (already off the queue) with `ec`; false
  // when the gate is closed (the gate owns the completion then).
  bool finish(error_code ec) {
    const bool defer = continuation;
    return gate->delist_and(this, [&] {
      woken = !ec;
      resume(this, ec, defer);  // `this` may be gone once it runs
    });
  }
};

// A batch of waiters taken off a queue, to be woken by the caller (under the
// owner's mutex). Iterating reads each next link before handing the waiter
// out: a woken waiter may resume, and its frame end, at once.
template <class Tag>
class Taken {
 public:
  Taken() = default;
  Taken(Waiter<Tag>* head, std::size_t n) : head_(head), n_(n) {}
  Taken(Taken&& o) noexcept : head_(std::exchange(o.head_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Taken& operator=(Taken&&) = delete;
  // A waiter taken but not woken would wait for ever: wake the rest.
  ~Taken() {
    for (auto& w : *this) w.wake();
  }

  class iterator {
   public:
    explicit iterator(Taken* t) : t_(t) { advance(); }
    Waiter<Tag>& operator*() const { return *cur_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator!=(std::nullptr_t) const { return cur_ != nullptr; }

   private:
    void advance() {
      cur_ = t_->head_;
      if (cur_) t_->head_ = cur_->next;
      if (cur_) cur_->next = nullptr;
    }
    Taken* t_;
    Waiter<Tag>* cur_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  std::nullptr_t end() { return nullptr; }
  std::size_t size() const { return n_; }

 private:
  Waiter<Tag>* head_ = nullptr;
  std::size_t n_ = 0;
};

template <class Tag = int>
class WaitQueue {
 public:
  using Entry = Waiter<Tag>;

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Entry& front() { return *head_; }
  // Takes the head; the caller wakes it.
  Entry& pop_front() {
    Entry* w = head_;
    unlink(w);
    w->continuation = true;
    return *w;
  }
  Taken<Tag> take_all() {
    Entry* h = std::exchange(head_, nullptr);
    tail_ = nullptr;
    const std::size_t n = std::exchange(size_, 0);
    for (Entry* w = h; w; w = w->next) {
      w->queued = false;
      w->prev = nullptr;
      w->continuation = n == 1;
    }
    return Taken<Tag>(h, n);
  }
  // Takes the waiters whose tag satisfies `pred`, in order.
  template <class Pred>
  Taken<Tag> take_if(Pred pred) {
    Entry* out_head = nullptr;
    Entry* out_tail = nullptr;
    std::size_t n = 0;
    for (Entry* w = head_; w;) {
      Entry* next = w->next;
      if (pred(w->tag)) {
        unlink(w);
        if (out_tail) out_tail->next = w; else out_head = w;
        out_tail = w;
        ++n;
      }
      w = next;
    }
    for (Entry* w = out_head; w; w = w->next) w->continuation = n == 1;
    return Taken<Tag>(out_head, n);
  }

  // --- for park ---
  void push_back(Entry* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) tail_->next = w; else head_ = w;
    tail_ = w;
    w->queued = true;
    ++size_;
  }
  void unlink(Entry* w) {
    if (w->prev) w->prev->next = w->next; else head_ = w->next;
    if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->queued = false;
    --size_;
  }

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Takes a parked waiter off its queue when its coroutine is cancelled. Runs
// on the waiter's strand; keeps only the queue and its mutex, which outlive
// the wait's completion.
template <class Tag>
struct CancelParked {
  std::mutex* mu;
  WaitQueue<Tag>* q;
  Waiter<Tag>* w;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*mu);
    // Not queued: it was woken (and will resume) or already cancelled.
    if (!w->queued) return;
    q->unlink(w);
    w->continuation = true;
    (void)w->finish(asio::error::operation_aborted);
  }
};

// Parks the calling coroutine in `q` (under `mu`, which the caller must NOT
// hold) unless `ready()` (evaluated under `mu`) says it can go on at once;
// `ready` may claim the resource. Returns operation_aborted when cancelled,
// after `abandon(handed)` ran under `mu`: handed is false when the waiter was
// still queued (now removed), true when a wake had already reached it (the
// waiter owns what the wake granted and must give it back).
template <class Tag, class Ready, class Abandon>
awaitable<error_code> park_ec(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready, Abandon abandon) {
  {
    std::lock_guard lock(mu);
    if (ready()) co_return error_code{};
  }
  // Cancelled already: give up without parking (co_await would throw).
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  auto ex = co_await asio::this_coro::executor;
  Waiter<Tag> w(std::move(tag), wake_gate(ex).get());
  // If this frame is destroyed while parked (its context went away), the
  // waiter must leave the queue; a wake that already reached it is given
  // back, or a lock handed to it would stay taken for ever.
  struct Unpark {
    std::mutex& mu;
    WaitQueue<Tag>& q;
    Waiter<Tag>& w;
    Abandon& abandon;
    bool armed = true;
    ~Unpark() {
      if (!armed) return;
      std::lock_guard lock(mu);
      if (w.queued)
        q.unlink(&w);
      else if (w.woken)
        abandon(true);
    }
  } unpark{mu, q, w, abandon};
  auto token = asio::as_tuple(use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::lock_guard lock(mu);
        w.hold(std::move(handler));
        const bool enlisted = w.gate->enlist(&w);
        if (ready() || !enlisted) {
          // Ready meanwhile: resume at once (after this step).
          w.continuation = true;
          if (!enlisted || !w.finish(error_code{})) w.drop(&w);
          return;
        }
        q.push_back(&w);
        if (slot.is_connected()) slot.template emplace<CancelParked<Tag>>(CancelParked<Tag>{&mu, &q, &w});
      },
      token);
  unpark.armed = false;
  if (ec) {
    // Cancelled while queued (CancelParked took it off): nothing was granted.
    std::lock_guard lock(mu);
    abandon(false);
  }
  co_return ec;
}

// As park_ec, throwing operation_aborted when cancelled.
template <class Tag, class Ready, class Abandon>
awaitable<void> park(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready, Abandon abandon) {
  auto ec = co_await park_ec(mu, q, std::move(tag), std::move(ready), std::move(abandon));
  if (ec) throw boost::system::system_error(ec);
}

// Parks until `ready`, for a waiter that will then take an item off a queue
// (a message, a frame). When it is one branch of a race, the item must stay
// queued if the race is lost, or the caller would drop it: woken, the race may
// have been lost meanwhile; ready at once, Asio hands the branch's result on
// only after a hop, in which another branch can still win. So a cancellable
// taker yields once when ready at once, and gives up without taking
// (operation_aborted) when its caller was cancelled meanwhile. Takers that
// cannot be cancelled take at once.
template <typename Tag, typename Ready>
awaitable<error_code> park_to_take_ec(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready) {
  bool at_once = false;
  auto ec = co_await park_ec(mu, q, std::move(tag), [&] { return at_once = ready(); }, [](bool) {});
  if (ec) co_return ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (at_once && cs.slot().is_connected() && cs.cancelled() == asio::cancellation_type::none)
    co_await asio::post(asio::as_tuple(use_awaitable));
  if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  co_return error_code{};
}

template <typename Tag, typename Ready>
awaitable<void> park_to_take(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready) {
  auto ec = co_await park_to_take_ec(mu, q, std::move(tag), std::move(ready));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace platform::detail
