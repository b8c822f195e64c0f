#pragma once
// A list of parked asynchronous waiters, the building block of the runtime's
// own primitives (cancel signal, one-shot channel, async locks, manual clock).
//
// Each waiter parks on a one-slot concurrent channel of its own, so Asio's
// channel owns cancellation: a waiter cancelled while parked leaves the queue
// (its coroutine removes its entry), and a wake aimed at a waiter that was
// cancelled in the meantime fails, which the waker sees and can pass on.
//
// Thread safety: the owner guards the queue with its own std::mutex and holds
// it for every call here; wake() never runs a waiter inline.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/asio.h"

namespace platform::detail {

using WakeChannel = asio::experimental::concurrent_channel<void(error_code)>;

template <class Tag = int>
class WaitQueue {
 public:
  // What a parked waiter waits on. `woken` (guarded by the owner's mutex)
  // records that a wake was delivered, so a waiter whose frame is destroyed
  // before it resumes knows it was handed something it must give back.
  struct Slot {
    explicit Slot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    WakeChannel channel;
    bool woken = false;
  };

  struct Entry {
    std::uint64_t id;
    Tag tag;
    std::shared_ptr<Slot> slot;
    // Wakes the waiter; false when it has given up (was cancelled).
    bool wake() { return slot->woken = slot->channel.try_send(error_code{}); }
  };

  // Adds a waiter; returns its id and the slot to wait on.
  std::pair<std::uint64_t, std::shared_ptr<Slot>> add(asio::any_io_executor ex, Tag tag) {
    auto slot = std::make_shared<Slot>(std::move(ex));
    const auto id = next_id_++;
    entries_.push_back(Entry{id, std::move(tag), slot});
    return {id, slot};
  }

  // Removes a waiter that gave up; false when it had already been taken.
  bool remove(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Entry& front() { return entries_.front(); }
  Entry pop_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
  }
  std::list<Entry> take_all() { return std::exchange(entries_, {}); }

  // Removes and returns the entries whose tag satisfies `pred`, in order.
  template <class Pred>
  std::list<Entry> take_if(Pred pred) {
    std::list<Entry> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (pred(it->tag)) out.splice(out.end(), entries_, it);
      it = next;
    }
    return out;
  }

 private:
  std::uint64_t next_id_ = 0;
  std::list<Entry> entries_;
};

// Parks the calling coroutine in `q` (under `mu`, which the caller must NOT
// hold) unless `ready()` (evaluated under `mu`) says it can go on at once;
// `ready` may claim the resource. On cancellation operation_aborted is thrown
// after `abandon(handed)` ran under `mu`: handed is false when the entry was
// still queued (now removed), true when a wake had already reached it (the
// waiter owns what the wake granted and must give it back).
template <class Tag, class Ready, class Abandon>
awaitable<void> park(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready, Abandon abandon) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t id;
  std::shared_ptr<typename WaitQueue<Tag>::Slot> slot;
  {
    std::lock_guard lock(mu);
    if (ready()) co_return;
    std::tie(id, slot) = q.add(ex, std::move(tag));
  }
  // If this frame is destroyed while parked (its io_context went away), the
  // entry must leave the queue: a later wake would reach a dead context. A
  // wake that already reached it is given back, or a lock handed to this
  // waiter would stay taken for ever.
  struct Unpark {
    std::mutex& mu;
    WaitQueue<Tag>& q;
    std::uint64_t id;
    typename WaitQueue<Tag>::Slot& slot;
    Abandon& abandon;
    bool armed = true;
    ~Unpark() {
      if (!armed) return;
      std::lock_guard lock(mu);
      if (!q.remove(id) && slot.woken) abandon(true);
    }
  } unpark{mu, q, id, *slot, abandon};
  auto [ec] = co_await slot->channel.async_receive(asio::as_tuple(use_awaitable));
  unpark.armed = false;
  if (!ec) co_return;
  {
    std::lock_guard lock(mu);
    if (q.remove(id)) {
      abandon(false);
    } else if (slot->channel.try_receive([](error_code) {})) {
      abandon(true);
    }
  }
  throw boost::system::system_error(ec);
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
awaitable<void> park_to_take(std::mutex& mu, WaitQueue<Tag>& q, Tag tag, Ready ready) {
  bool at_once = false;
  co_await park(mu, q, std::move(tag), [&] { return at_once = ready(); }, [](bool) {});
  auto cs = co_await asio::this_coro::cancellation_state;
  if (at_once && cs.slot().is_connected()) co_await asio::post(use_awaitable);
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace platform::detail
