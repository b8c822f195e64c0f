// The session table with a stand-in supervisor: what it lists, which
// callbacks it makes, its serialised starts and its bounded action queue.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>

#include "fakes/recording_controller.h"
#include "platform/runtime.h"
#include "session/manager.h"

using namespace TarnWickV2::session;
using namespace std::chrono_literals;
namespace asio = platform::asio;

namespace {

// What the stand-in supervisors saw: their inputs and their action receivers,
// kept until the test drains them.
struct Supervisors {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ActionReceiver>> receivers;
  std::map<std::string, platform::CancelSignal> cancels;
  std::atomic<int> ended{0};

  // `self` is a parameter so that it lives in the coroutine's frame: a
  // lambda's captures live in the lambda, which the manager frees while the
  // coroutine may still run.
  static platform::awaitable<void> supervise(Supervisors* self, SupervisorInputs in, ActionReceiver actions) {
    auto rx = std::make_shared<ActionReceiver>(std::move(actions));
    {
      std::lock_guard l(self->mu);
      self->receivers[in.session_id] = rx;
      self->cancels[in.session_id] = in.cancel;
    }
    co_await in.cancel.wait();
    rx.reset();  // the session loop is closed before its end is counted
    ++self->ended;
  }
  SessionManager::SupervisorTask task() {
    return [this](SupervisorInputs in, ActionReceiver actions) { return supervise(this, std::move(in), std::move(actions)); };
  }
};

// A controller whose on_session_start can be held open.
class GatedController : public fakes::RecordingController {
 public:
  platform::CancelSignal gate;
  std::atomic<int> inside{0}, max_inside{0};
  Async<bool> on_session_start(std::string id, TimePoint t) override {
    int now = ++inside;
    int prev = max_inside.load();
    while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {}
    co_await gate.wait();
    auto r = co_await RecordingController::on_session_start(std::move(id), t);
    --inside;
    co_return r;
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<fakes::RecordingController> controller = std::make_shared<fakes::RecordingController>();
  Supervisors sup;
  // Last, so destroyed first: a supervisor the test started just before its
  // end may still be running, and it uses `sup`.
  platform::Runtime rt{2};
  std::shared_ptr<SessionManager> make(std::shared_ptr<TarnWickV2::host::HostController> c = nullptr) {
    return std::make_shared<SessionManager>(nullptr, c ? c : controller, SessionSettings{},
                                            std::make_shared<platform::ManualClock>(), sup.task());
  }
  template <class T>
  T run(platform::awaitable<T> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Fixture, StartListsAndAlreadyRunningMakesNoCallback) {
  auto m = make();
  EXPECT_TRUE(run(m->list_sessions())->empty());
  ASSERT_TRUE(run(m->start_session("s1")));
  EXPECT_EQ(*run(m->list_sessions()), std::vector<std::string>{"s1"});
  auto again = run(m->start_session("s1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().debug(), "AlreadyRunning");
  EXPECT_EQ(controller->count("on_session_start"), 1u);
  ASSERT_TRUE(run(m->start_session("s2")));
  EXPECT_EQ(sorted(*run(m->list_sessions())), (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(Fixture, DeniedOrFailingStartLeavesTableUnchanged) {
  auto m = make();
  controller->set_session_start_answer(false);
  auto denied = run(m->start_session("s1"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().debug(), "Denied");

  controller->set_session_start_answer(platform::fail("no \"way\""));
  auto failed = run(m->start_session("s1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), R"(Other("Failed to start session: no \"way\""))");
  EXPECT_TRUE(run(m->list_sessions())->empty());
  EXPECT_EQ(controller->count("on_session_start"), 2u);  // a denied id is asked about again
  std::lock_guard l(sup.mu);
  EXPECT_TRUE(sup.receivers.empty());
}

TEST_F(Fixture, EndRemovesFiresCancelAndReportsOnce) {
  auto m = make();
  ASSERT_TRUE(run(m->start_session("s1")));
  auto missing = run(m->end_session("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "NotStarted");
  EXPECT_EQ(controller->count("on_session_end"), 0u);

  controller->set_failure("on_session_end", "boom");  // ignored: the session is gone anyway
  ASSERT_TRUE(run(m->end_session("s1")));
  EXPECT_TRUE(run(m->list_sessions())->empty());
  EXPECT_EQ(controller->calls("on_session_end"), (std::vector<fakes::RecordingController::Call>{{"on_session_end", {"s1"}}}));
  for (int i = 0; i < 200 && sup.ended < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sup.ended, 1);
  ASSERT_TRUE(run(m->start_session("s1")));  // the id may start again at once
}

TEST_F(Fixture, ReleasingTheTableStopsEverySessionWithoutOnSessionEnd) {
  auto m = make();
  ASSERT_TRUE(run(m->start_session("a")));
  ASSERT_TRUE(run(m->start_session("b")));
  m.reset();
  for (int i = 0; i < 200 && sup.ended < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sup.ended, 2);
  EXPECT_EQ(controller->count("on_session_end"), 0u);
}

TEST_F(Fixture, StartsAreSerialised) {
  auto c = std::make_shared<GatedController>();
  auto m = make(c);
  auto f1 = asio::co_spawn(rt.executor(), m->start_session("a"), asio::use_future);
  auto f2 = asio::co_spawn(rt.executor(), m->start_session("b"), asio::use_future);
  auto f3 = asio::co_spawn(rt.executor(), m->list_sessions(), asio::use_future);
  for (int i = 0; i < 2000 && c->inside < 1; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->inside, 1);  // the second start waits for the table's lock
  EXPECT_EQ(f3.wait_for(0s), std::future_status::timeout);
  c->gate.fire();
  EXPECT_TRUE(f1.get());
  EXPECT_TRUE(f2.get());
  f3.get();
  EXPECT_EQ(c->max_inside, 1);
}

TEST_F(Fixture, DisconnectClientQueuesSixteenThenWaits) {
  auto m = make();
  auto missing = run(m->disconnect_client("nope", "c", "r"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "NotStarted");

  ASSERT_TRUE(run(m->start_session("s1")));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(run(m->disconnect_client("s1", "c" + std::to_string(i), "why")));
  auto seventeenth = asio::co_spawn(rt.executor(), m->disconnect_client("s1", "c16", "why"), asio::use_future);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seventeenth.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(run(m->list_sessions()));  // the table's lock is not held while waiting

  std::shared_ptr<ActionReceiver> rx;
  {
    std::lock_guard l(sup.mu);
    rx = sup.receivers.at("s1");
  }
  auto first = run(rx->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->disconnect_client.client_id, "c0");
  EXPECT_EQ(first->disconnect_client.reason, "why");
  EXPECT_TRUE(seventeenth.get());
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(run(rx->receive())->disconnect_client.client_id, "c" + std::to_string(i));
}

TEST_F(Fixture, DisconnectClientAfterSupervisorEndedIsOther) {
  auto m = make();
  ASSERT_TRUE(run(m->start_session("s1")));
  for (int i = 0; i < 200; ++i) {
    std::lock_guard l(sup.mu);
    if (sup.receivers.count("s1")) break;
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard l(sup.mu);
    sup.receivers.erase("s1");  // the stand-in keeps its own reference until it ends
    sup.cancels.at("s1").fire();
  }
  for (int i = 0; i < 200 && sup.ended < 1; ++i) std::this_thread::sleep_for(5ms);
  auto r = run(m->disconnect_client("s1", "c", "r"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(Other("Session loop closed before action was delivered"))");
}

}  // namespace
