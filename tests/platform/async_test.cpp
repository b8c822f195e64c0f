#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "platform/async_mutex.h"
#include "platform/async_rw_lock.h"
#include "platform/blocking.h"
#include "platform/cancel_signal.h"
#include "platform/clock.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/wait_queue.h"

using namespace platform;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

awaitable<void> yield_some(int n) {
  for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}
awaitable<void> yield_some() { return yield_some(10); }

TEST(CancelSignal, WakesEveryWaiterOnceAndStaysFired) {
  block_on([]() -> awaitable<void> {
    CancelSignal sig;
    int woken = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&, sig]() -> awaitable<void> { co_await sig.wait(); ++woken; }, asio::detached);
    co_await yield_some();
    EXPECT_EQ(woken, 0);
    sig.fire();
    sig.fire();
    co_await yield_some();
    EXPECT_EQ(woken, 3);
    co_await sig.wait();  // already fired: completes at once
    EXPECT_TRUE(sig.fired());
  }());
}

TEST(CancelSignal, LosingARaceLeavesNoWaiterBehind) {
  block_on([]() -> awaitable<void> {
    CancelSignal sig;
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto r = co_await (sig.wait() || t.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    sig.fire();  // the cancelled waiter must not be woken again
    co_await yield_some();
  }());
}

TEST(Oneshot, DeliversValueOrClosesWhenSenderDropped) {
  block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await yield_some();
      EXPECT_TRUE(tx.send(7));
    }, asio::detached);
    auto got = co_await rx.receive();
    EXPECT_EQ(got, std::optional<int>(7));

    auto [tx2, rx2] = make_oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.receive(), std::nullopt);

    auto [tx3, rx3] = make_oneshot<int>();
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.receiver_closed());
    EXPECT_FALSE(tx3.send(1));
  }());
}

TEST(Oneshot, ValueSentAfterACancelledReceiveIsStillThere) {
  block_on([]() -> awaitable<void> {
    auto [tx, rx] = make_oneshot<std::string>();
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto r = co_await (rx.receive() || t.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    tx.send("late");
    auto got = co_await rx.receive();
    EXPECT_EQ(got, std::optional<std::string>("late"));
  }());
}

TEST(AsyncMutex, GrantsInArrivalOrderAndSkipsCancelledWaiters) {
  std::vector<int> order;
  AsyncMutex<std::vector<int>*> m(&order);
  int done = 0;
  block_on([&]() -> awaitable<void> {
    auto first = co_await m.lock();
    // One thread: each spawned waiter parks before the next one is spawned,
    // so the arrival order is defined without relying on timing.
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ex, [&, i]() -> awaitable<void> {
        auto g = co_await m.lock();
        (*g)->push_back(i);
        ++done;
      }, asio::detached);
      co_await yield_some(3);
      EXPECT_FALSE(m.try_lock());
    }
    // A waiter that gives up must not receive the lock later.
    asio::steady_timer t(ex, 1ms);
    auto r = co_await (m.lock() || t.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    first.unlock();
    while (done < 5) co_await yield_some(1);
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

// A wake and a cancellation reaching a parked waiter in the same turn: the
// waiter either takes the lock (and drops it) or gives up and passes it on;
// either way the lock must not stay with it.
TEST(AsyncMutex, WakeRacingACancellationPassesTheLockOn) {
  asio::io_context ctx;
  AsyncMutex<> m;
  auto held = m.try_lock();
  asio::cancellation_signal cancel;
  bool waiter_done = false;
  asio::co_spawn(ctx, [&]() -> awaitable<void> { co_await m.lock(); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { waiter_done = true; }));
  ctx.poll();  // the waiter parks
  ASSERT_FALSE(waiter_done);
  cancel.emit(asio::cancellation_type::terminal);
  held.unlock();  // wakes the waiter that is giving up
  ctx.poll();
  ASSERT_TRUE(waiter_done);
  EXPECT_TRUE(m.try_lock());
}

// A waiter that was handed the lock but whose io_context went away before it
// resumed: destroying its frame gives the lock back.
TEST(AsyncMutex, WaiterDestroyedAfterBeingHandedTheLockReleasesIt) {
  AsyncMutex<> m;
  auto held = m.try_lock();
  bool got = false;
  {
    asio::io_context other;
    asio::co_spawn(other, [&]() -> awaitable<void> {
      auto g = co_await m.lock();
      got = true;
    }, asio::detached);
    other.poll();  // parked
    held.unlock();  // hands the lock over; the waiter never runs again
  }
  EXPECT_FALSE(got);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncRwLock, ReadersShareAQueuedWriterHoldsBackLaterReaders) {
  block_on([]() -> awaitable<void> {
    AsyncRwLock<int> lock(0);
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();  // shared
    bool wrote = false, late_read = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto w = co_await lock.write();
      *w = 5;
      wrote = true;
    }, asio::detached);
    co_await yield_some();
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto r = co_await lock.read();
      EXPECT_TRUE(wrote);  // FIFO: the writer came first
      EXPECT_EQ(*r, 5);
      late_read = true;
    }, asio::detached);
    co_await yield_some();
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(late_read);
    r1.unlock();
    r2.unlock();
    co_await yield_some();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(late_read);
  }());
}

TEST(AsyncRwLock, CancelledWriterAtHeadReleasesWaitingReaders) {
  block_on([]() -> awaitable<void> {
    AsyncRwLock<int> lock(0);
    auto ex = co_await asio::this_coro::executor;
    auto r1 = co_await lock.read();
    bool reader_in = false;
    asio::steady_timer t(ex, 5ms);
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await yield_some(2);
      auto r = co_await lock.read();
      reader_in = true;
    }, asio::detached);
    auto r = co_await (lock.write() || t.async_wait(use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    co_await yield_some();
    EXPECT_TRUE(reader_in);
  }());
}

// A queue whose taker may lose a race against a timer: every item pushed
// from another thread reaches a later take, in order, whether the take was
// parked when it came or found it queued at once.
TEST(ParkToTake, ATakerThatLosesARaceLeavesItsItemQueued) {
  constexpr int kItems = 2000;
  std::mutex mu;
  platform::detail::WaitQueue<int> takers;
  std::deque<int> items;
  auto take = [&]() -> awaitable<int> {
    co_await platform::detail::park_to_take(mu, takers, 0, [&] { return !items.empty(); });
    std::lock_guard lock(mu);
    const int v = items.front();
    items.pop_front();
    co_return v;
  };
  std::thread producer([&] {
    for (int i = 0; i < kItems;) {
      // Bursts into an empty queue after a pause: takes park and race the
      // timer against the wake, or find the rest of a burst queued.
      // Waits for the queue to drain without spinning on the mutex: a
      // tight lock loop starved the taker (glibc's mutex is not fair) and
      // hung the test on a loaded machine.
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (items.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 10));
      std::lock_guard lock(mu);
      for (int n = i % 3 + 1; n > 0 && i < kItems; --n) items.push_back(i++);
      for (auto& w : takers.take_all()) w.wake();
    }
  });
  const auto [got, lost_races] = block_on([&]() -> awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> got;
    int lost = 0;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // A lost item would leave the loop waiting for ever: bounded.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (got.size() < kItems && std::chrono::steady_clock::now() < give_up) {
      t.expires_after(std::chrono::microseconds(got.size() % 7 * 5));
      auto r = co_await (t.async_wait(use_awaitable) || take());
      if (r.index() == 1)
        got.push_back(std::get<1>(r));
      else
        ++lost;
    }
    co_return std::pair{std::move(got), lost};
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i) << "item lost or out of order";
  EXPECT_GT(lost_races, 0) << "no race was lost: the test did not reach its case";
  EXPECT_TRUE(items.empty());
}

TEST(RunBlocking, RunsOffTheCallersThreadAndResumesOnItsExecutor) {
  block_on([]() -> awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    // The only thread of block_on's context is the caller's: being back there
    // proves the caller was resumed on its own executor.
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool threw = false;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(threw);
  }());
}

// Callers that lose their race while the pool is still busy with earlier
// jobs: every job runs to its end and every caller goes on. (Passing the
// caller's cancellation on to a pool task that had not started yet made
// Asio throw out of the pool's thread.)
TEST(RunBlocking, CallersThatLoseTheirRaceWhileThePoolIsBusyAllGoOn) {
  constexpr int kCallers = 2000;
  std::atomic<int> went_on{0}, jobs{0};
  std::vector<CancelSignal> lost(kCallers);
  {
    Runtime rt{4};
    for (int i = 0; i < kCallers; ++i) {
      spawn(rt.executor(),
            [](CancelSignal s, std::atomic<int>& went_on, std::atomic<int>& jobs) -> awaitable<void> {
              co_await (s.wait() || run_blocking([&jobs] {
                          std::this_thread::sleep_for(100us);
                          return ++jobs;
                        }));
              ++went_on;
            }(lost[i], went_on, jobs),
            "test", "racing caller");
      if (i % 2 == 0) lost[i].fire();
    }
    for (int i = 0; i < 3000 && went_on < kCallers; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(went_on.load(), kCallers);
  EXPECT_EQ(jobs.load(), kCallers);
}

TEST(ManualClock, RecordsSleepsAndWakesOnlyDueOnes) {
  auto clock = std::make_shared<ManualClock>();
  block_on([clock]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int woke = 0;
    asio::co_spawn(ex, [&]() -> awaitable<void> { co_await clock->sleep_for(2s); ++woke; }, asio::detached);
    asio::co_spawn(ex, [&]() -> awaitable<void> { co_await clock->sleep_for(5s); ++woke; }, asio::detached);
    co_await yield_some();
    clock->advance(3s);
    co_await yield_some();
    EXPECT_EQ(woke, 1);
    clock->advance(2s);
    co_await yield_some();
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{2s, 5s}));
  }());
}

}  // namespace
