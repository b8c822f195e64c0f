/*
 * Drives the approval wait of joining clients on a clock moved by hand. A client files the sending
 * end of a one-shot channel under its id, and the wait ends by a user decision, by the deadline or
 * by the channel closing. The waiting tests start a Waiter as a task of its own, act on the
 * approvals, the app or the clock, then call settle() so the task can run before its outcome is
 * read. Skipping that step would read the outcome too early. The last test sends disconnects
 * through a fake running service and compares the recorded call and the error texts.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "src/service/clients.h"
#include "src/service/status.h"
#include "tests/fakes/fake_app.h"

namespace vexaloft_host_v2_lib::service {
namespace {

using namespace std::chrono_literals;
using platform::awaitable;

// Re-posts the calling coroutine to its own executor n times, so that work already queued there,
// such as a detached waiter, gets turns to run. It lets turns pass, not time: the manual clock
// does not move here.
awaitable<void> settle(int n) {
  for (int i = 0; i < n; ++i)
    co_await platform::asio::post(co_await platform::asio::this_coro::executor, platform::use_awaitable);
}
// A waiter that needs more than twenty turns to finish would still look undecided to the checks
// that follow.
awaitable<void> settle() { return settle(20); }

// One joining client: files a sender and waits in a task of its own.
struct Waiter {
  // Empty while the wait is still running, so a test can tell undecided from rejected (false).
  std::optional<bool> outcome;
  // Comes from insert and goes to wait_decision with the id, so that two entries filed under one
  // id can be told apart.
  PendingApprovals::Ticket ticket = 0;
};

// Files the sender, then runs the wait as a detached task. The approvals and the clock are
// captured by reference and must outlive that task; the Waiter is shared, so it stays valid
// whichever side finishes first.
awaitable<void> start_waiter(PendingApprovals& approvals, platform::ManualClock& clock, std::string id,
                             std::shared_ptr<Waiter> w) {
  auto [tx, rx] = platform::make_oneshot<bool>();
  // Stored before the task is spawned, because the task reads w->ticket as soon as it runs.
  w->ticket = co_await approvals.insert(id, std::move(tx));
  auto ex = co_await platform::asio::this_coro::executor;
  // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the captured
  // receiver, alive while the coroutine runs.
  platform::asio::co_spawn(
      ex,
      [&approvals, &clock, id, w, rx = std::move(rx)]() mutable -> awaitable<void> {
        w->outcome = co_await approvals.wait_decision(id, w->ticket, rx, clock, kApprovalTimeout);
      },
      platform::asio::detached);
  // Lets the task reach its sleep before the test moves the clock; an earlier advance would not
  // count towards the deadline.
  co_await settle();
}

// The calls under test are given just the app, so the approvals and the status they work on have
// to be registered with it first.
struct Fixture {
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<PendingApprovals> approvals = std::make_shared<PendingApprovals>();
  std::shared_ptr<ServiceStatus> status = std::make_shared<ServiceStatus>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  Fixture() {
    app->states().manage(approvals);
    app->states().manage(status);
  }
};

// Follows a decision from the user's call to the waiting task: accept arrives as true, reject as
// false. The entry is used up on the way, which is why the size is 0 afterwards.
TEST(Approvals, UserDecisionReachesTheWaitingClient) {
  struct Case {
    bool accept;
    bool want;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    Fixture fx;
    platform::block_on([&]() -> awaitable<void> {
      auto w = std::make_shared<Waiter>();
      co_await start_waiter(*fx.approvals, *fx.clock, "c1", w);
      EXPECT_FALSE(w->outcome);
      auto r = c.accept ? co_await accept_client(fx.app, "c1") : co_await reject_client(fx.app, "c1");
      EXPECT_TRUE(r.has_value());
      // The call returning does not mean that the waiter has run; it needs turns of its own to
      // pick up the value.
      co_await settle();
      EXPECT_EQ(w->outcome, std::optional<bool>(c.want));
      // Decided once: a second decision finds nothing.
      auto again = co_await accept_client(fx.app, "c1");
      EXPECT_EQ(again.error().text(), "No pending client c1");
      EXPECT_EQ(co_await fx.approvals->size(), 0u);
    }());
  }
}

// With no entry filed, accept and reject fail alike, and a short id is quoted as given, inner
// space included.
TEST(Approvals, UnknownClientIsRefusedWithItsId) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto accepted = co_await accept_client(fx.app, "nobody");
    EXPECT_EQ(accepted.error().text(), "No pending client nobody");
    auto rejected = co_await reject_client(fx.app, "x y");
    EXPECT_EQ(rejected.error().text(), "No pending client x y");
    // An id of any length is quoted by its start only.
    const std::string long_id(1 << 20, 'i');
    const auto long_r = co_await accept_client(fx.app, long_id);
    // Of the 1,048,576 characters (1 << 20) 64 are kept and three dots added, which bounds the
    // size of the error text.
    EXPECT_EQ(long_r.error().text(), "No pending client " + std::string(64, 'i') + "...");
  }());
}

// Silence counts as approval: at the deadline the outcome becomes true and the entry is removed,
// so a late accept finds no client.
TEST(Approvals, NoDecisionWithinFiveSecondsApproves) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto w = std::make_shared<Waiter>();
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", w);
    // The waiter has asked for a single sleep of the full time-out, and has done so before the
    // clock moves.
    EXPECT_EQ(fx.clock->sleeps(), std::vector<platform::Clock::duration>{5000ms});
    // 4999 ms is one short of the deadline and must leave the wait open; the next 1 ms makes
    // exactly 5000 and ends it.
    fx.clock->advance(4999ms);
    co_await settle();
    EXPECT_FALSE(w->outcome);
    fx.clock->advance(1ms);
    co_await settle();
    EXPECT_EQ(w->outcome, std::optional<bool>(true));
    auto late = co_await accept_client(fx.app, "c1");
    EXPECT_EQ(late.error().text(), "No pending client c1");
  }());
}

// A channel closed without a value counts as a rejection. The clock is not advanced here, so the
// false cannot come from the time-out, which would give true.
TEST(Approvals, ClosedChannelRejectsAtOnce) {
  // Emptied by a stop, or taken out by a disconnect: both close the channel.
  for (bool by_clear : {true, false}) {
    Fixture fx;
    platform::block_on([&]() -> awaitable<void> {
      auto w = std::make_shared<Waiter>();
      co_await start_waiter(*fx.approvals, *fx.clock, "c1", w);
      // The result of remove is dropped on the spot, which destroys the sender it held and so
      // closes the channel.
      if (by_clear) co_await fx.approvals->clear(); else (void)co_await fx.approvals->remove("c1");
      co_await settle();
      EXPECT_EQ(w->outcome, std::optional<bool>(false));
      // The waiter must give up its timer together with the wait, or a sleeper would be left on
      // the clock.
      EXPECT_EQ(fx.clock->sleepers(), 0u);
    }());
  }
}

// No settle() stands between the reject and the advance, so the waiter can find a sent value and a
// passed deadline together. The value has to win: the time-out alone would have given true.
TEST(Approvals, DecisionAlreadySentWinsOverTheTimeOut) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto w = std::make_shared<Waiter>();
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", w);
    // The user's reject and the deadline become ready at the same moment.
    auto rejected = co_await reject_client(fx.app, "c1");
    EXPECT_TRUE(rejected.has_value());
    fx.clock->advance(5s);
    co_await settle();
    EXPECT_EQ(w->outcome, std::optional<bool>(false));
  }());
}

// An entry that is gone at the deadline means somebody else holds the sender and may still answer,
// so the waiter must not approve by default.
TEST(Approvals, DecisionTakenJustBeforeTheTimeOutIsAwaitedNotLost) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto w = std::make_shared<Waiter>();
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", w);
    // A decision has taken the entry but not yet sent when the deadline fires.
    auto taken = co_await fx.approvals->remove("c1");
    EXPECT_TRUE(taken.has_value());
    fx.clock->advance(5s);
    co_await settle();
    EXPECT_FALSE(w->outcome);  // waits for the decision in flight
    taken->send(false);
    co_await settle();
    EXPECT_EQ(w->outcome, std::optional<bool>(false));
  }());
}

// Both waits use the id c1. The clean-up of the first has to leave an entry that is not its own,
// or the user could no longer decide on the second client.
TEST(Approvals, SameIdArrivingAgainIsNotDecidedByItsPredecessor) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto first = std::make_shared<Waiter>();
    auto second = std::make_shared<Waiter>();
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", first);
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", second);
    // The later arrival replaced (and so closed) the earlier wait...
    EXPECT_EQ(first->outcome, std::optional<bool>(false));
    EXPECT_FALSE(second->outcome);
    // ...whose clean-up left the later entry in place for the user.
    EXPECT_EQ(co_await fx.approvals->size(), 1u);
    auto accepted = co_await accept_client(fx.app, "c1");
    EXPECT_TRUE(accepted.has_value());
    co_await settle();
    EXPECT_EQ(second->outcome, std::optional<bool>(true));
  }());
}

// Here the first deadline has already passed when its entry is replaced. Treating that as approval
// would give true, and a clean-up by id alone would leave a size of 0 and nobody for the reject to
// find.
TEST(Approvals, TimedOutPredecessorLeavesTheNewEntryAlone) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto first = std::make_shared<Waiter>();
    co_await start_waiter(*fx.approvals, *fx.clock, "c1", first);
    fx.clock->advance(5s);  // first's deadline is due; it has not run yet
    auto second = std::make_shared<Waiter>();
    auto [tx, rx] = platform::make_oneshot<bool>();
    // Filed by hand and not through start_waiter, because the test keeps rx itself and reads the
    // answer from it at the end.
    second->ticket = co_await fx.approvals->insert("c1", std::move(tx));
    co_await settle();
    // The replaced entry closed the first wait (a rejection), whose clean-up
    // did not touch the second entry.
    EXPECT_EQ(first->outcome, std::optional<bool>(false));
    EXPECT_EQ(co_await fx.approvals->size(), 1u);
    auto rejected = co_await reject_client(fx.app, "c1");
    EXPECT_TRUE(rejected.has_value());
    auto answer = co_await rx.receive();
    EXPECT_EQ(answer, std::optional<bool>(false));
  }());
}

// Records each call before choosing its result, so refused calls land in calls too. With error
// set, a call fails with that text; otherwise it succeeds.
class FakeSessions final : public SessionControl {
 public:
  std::vector<std::array<std::string, 3>> calls;
  std::optional<std::string> error;
  awaitable<platform::Result<void>> disconnect_client(std::string session_id, std::string client_id,
                                                      std::string reason) override {
    calls.push_back({session_id, client_id, reason});
    if (error) co_return platform::fail(*error);
    co_return platform::Result<void>{};
  }
};

// Shares the FakeSessions with the test, so the recorded calls can still be read once the handle
// has moved into ServiceStatus.
class FakeHandle final : public HostServiceHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeSessions> s) : s_(std::move(s)) {}
  std::shared_ptr<SessionControl> session_control() override { return s_; }

 private:
  std::shared_ptr<FakeSessions> s_;
};

// Without a stored handle the call fails with a fixed text. With one, both ids are forwarded with
// a fixed reason, and an error from the session control comes back word for word.
TEST(DisconnectClient, GoesThroughTheRunningServiceOrSaysItIsNotRunning) {
  Fixture fx;
  platform::block_on([&]() -> awaitable<void> {
    auto not_running = co_await disconnect_client(fx.app, "s1", "c1");
    EXPECT_EQ(not_running.error().text(), "Service not running");

    auto sessions = std::make_shared<FakeSessions>();
    auto handle = std::make_unique<FakeHandle>(sessions);
    co_await fx.status->set_handle(std::move(handle));
    auto disconnected = co_await disconnect_client(fx.app, "s1", "c1");
    EXPECT_TRUE(disconnected.has_value());
    EXPECT_EQ(sessions->calls,
              (std::vector<std::array<std::string, 3>>{{"s1", "c1", "Disconnected by host"}}));

    // The recorded calls are compared before this loop, since the refused calls add entries of
    // their own.
    for (std::string err : {"NotStarted", R"(Other("Session loop closed before action was delivered"))"}) {
      sessions->error = err;
      auto refused = co_await disconnect_client(fx.app, "s9", "c1");
      EXPECT_EQ(refused.error().text(), err);
    }
  }());
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::service
