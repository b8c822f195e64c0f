// The runtime's task model: detached tasks run in parallel whatever strand
// started them, and a runtime torn down while other threads still wake its
// tasks (a gRPC reactor, another runtime) is never touched after it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cancel_signal.h"
#include "platform/grpc_bridge.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "support/grpc_echo.h"

namespace {

namespace asio = platform::asio;
using platform::awaitable;
using namespace std::chrono_literals;

// Counts how many tasks are inside it at once; each task holds its thread
// until `want` are in (or a bound passes), as a slow blocking step would.
class Overlap {
 public:
  Overlap(int want, std::chrono::milliseconds bound) : want_(want), bound_(bound) {}
  void enter_and_hold() {
    std::unique_lock l(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait_for(l, bound_, [&] { return most_ >= want_; });
    --inside_;
    ++done_;
    cv_.notify_all();
  }
  int wait_done(int n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return done_ >= n; });
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int want_;
  std::chrono::milliseconds bound_;
  int inside_ = 0, most_ = 0, done_ = 0;
};

// Coroutine lambdas must not capture (the lambda is gone before the task
// runs): every task here takes what it uses as a parameter.
awaitable<void> hold(Overlap* overlap) {
  overlap->enter_and_hold();
  co_return;
}

awaitable<void> spawn_two(Overlap* overlap, int levels) {
  auto ex = co_await asio::this_coro::executor;  // this task's own strand
  platform::spawn(ex, hold(overlap), "test", "child");
  if (levels > 1)
    platform::spawn(ex, spawn_two(overlap, levels - 1), "test", "middle");
  else
    platform::spawn(ex, hold(overlap), "test", "child");
}

// A task started from inside another task gets a strand on the runtime, not
// one nested in its parent's: children overlap, also grandchildren.
TEST(Runtime, TasksSpawnedFromATaskRunInParallel) {
  platform::Runtime rt{4};
  Overlap overlap(4, 5s);
  platform::spawn(rt.executor(), spawn_two(&overlap, 3), "test", "parent");
  EXPECT_EQ(overlap.wait_done(4), 4);
}

// A strand given by its own type is joined, not replaced: an owner's helper
// tasks share the owner's strand and never overlap.
TEST(Runtime, TasksOnAGivenStrandRunOneAtATime) {
  platform::Runtime rt{4};
  auto strand = asio::make_strand(rt.executor());
  Overlap overlap(2, 100ms);  // each waits this long for a partner that must not come
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i)
    done.push_back(platform::spawn_future(strand, hold(&overlap)));
  for (auto& f : done) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(overlap.wait_done(3), 1);
}

TEST(Runtime, BaseExecutorUnwrapsNestedStrands) {
  platform::Runtime rt{1};
  asio::any_io_executor nested = asio::make_strand(asio::any_io_executor(asio::make_strand(rt.executor())));
  EXPECT_TRUE(platform::base_executor(nested) == rt.executor());
  EXPECT_TRUE(platform::base_executor(rt.executor()) == rt.executor());
  // A task's own executor (a strand on the runtime) unwraps the same way.
  auto of_task = platform::spawn_future(rt.executor(), []() -> awaitable<asio::any_io_executor> {
    co_return co_await asio::this_coro::executor;
  }());
  auto task_ex = of_task.get();
  EXPECT_FALSE(task_ex == rt.executor());
  EXPECT_TRUE(&asio::query(platform::base_executor(task_ex), asio::execution::context) == &rt.context());
}

// Tasks of one runtime wait on signals and channels that threads of another
// runtime and a plain thread keep firing while the first runtime is
// destroyed, round after round. Every wake that comes after the teardown is
// refused by the runtime's gate (ASan/TSan show the use-after-free without it).
TEST(Runtime, TearDownWhileOtherThreadsWakeItsTasks) {
  platform::Runtime other{2};
  for (int round = 0; round < 40; ++round) {
    std::vector<platform::CancelSignal> signals(16);
    std::vector<platform::OneshotSender<int>> senders;
    {
      platform::Runtime rt{2};
      for (auto& s : signals) {
        platform::spawn(rt.executor(), s.wait(), "test", "waiter");
        auto [tx, rx] = platform::make_oneshot<int>();
        senders.push_back(std::move(tx));
        platform::spawn(
            rt.executor(),
            [](platform::OneshotReceiver<int> rx) -> awaitable<void> { (void)co_await rx.receive(); }(std::move(rx)),
            "test", "receiver");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
      // Half the wakes race the teardown from the other runtime...
      for (std::size_t i = 0; i < signals.size() / 2; ++i)
        asio::post(other.executor(), [s = signals[i]] { s.fire(); });
    }
    // ... the rest come after it, from this thread.
    for (auto& s : signals) s.fire();
    for (auto& tx : senders) (void)tx.send(1);
  }
}

// A clean-up task as a destructor starts one (a session closing its clients,
// a call reporting its end): it holds `token` until it ends.
awaitable<void> clean_up(std::shared_ptr<int> token) {
  (void)token;
  co_await platform::sleep_for(1h);
}

// Lives in a task's frame; when the frame is destroyed it starts a clean-up
// task that holds `token`.
struct SpawnsOnDrop {
  asio::any_io_executor ex;
  std::shared_ptr<int> token;
  ~SpawnsOnDrop() { platform::spawn(ex, clean_up(std::move(token)), "test", "clean_up"); }
};

// Where the task is when its runtime is torn down.
enum class Stand { Parked, Sleeping, Queued };

awaitable<void> task_with_clean_up(Stand stand, std::shared_ptr<int> token, std::promise<void>* started) {
  auto ex = co_await asio::this_coro::executor;
  SpawnsOnDrop guard{ex, std::move(token)};
  started->set_value();
  switch (stand) {
    case Stand::Parked: {  // in a wait queue: dropped when the gate closes
      platform::CancelSignal never;
      co_await never.wait();
      break;
    }
    case Stand::Sleeping:  // on a timer: dropped when the context's timers shut down
      co_await platform::sleep_for(1h);
      break;
    case Stand::Queued:  // always due on its strand: dropped with the strand's queue
      for (;;) co_await asio::post(ex, platform::use_awaitable);
  }
}

// A task's frame destroyed by the runtime's teardown may start another task
// from a destructor. That task never runs; it must be freed all the same,
// wherever the first one stood (the strand's queue is shut down before the
// last queued work, and a task started then on a fresh strand used to keep
// that strand, and itself, alive for good).
TEST(Runtime, TaskStartedByATeardownDestructorIsFreed) {
  for (auto stand : {Stand::Parked, Stand::Sleeping, Stand::Queued}) {
    SCOPED_TRACE(static_cast<int>(stand));
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
      platform::Runtime rt{1};
      std::promise<void> started;
      auto running = started.get_future();
      platform::spawn(rt.executor(), task_with_clean_up(stand, std::move(token), &started), "test", "task");
      ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    }
    EXPECT_TRUE(watch.expired()) << "the clean-up task outlived its runtime";
  }
}

awaitable<int> one() { co_return 1; }

// Starting a task passes the context's gate: from inside a pass of it (a
// gRPC thread handing a call to the runtime) the task starts; once the gate
// is closed it does not: its frame is freed at once, and a caller that waits
// for its result learns that it never ran.
TEST(Runtime, TasksStartThroughTheGate) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto gate = platform::wake_gate(ctx);
  std::future<int> nested;
  ASSERT_TRUE(gate->pass([&] { nested = platform::spawn_future(ex, one()); }));
  ctx.run();
  ASSERT_EQ(nested.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(nested.get(), 1);

  gate->close();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  platform::spawn(ex, clean_up(std::move(token)), "test", "late");
  EXPECT_TRUE(watch.expired());
  auto late = platform::spawn_future(ex, one());
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(late.get(), std::future_error);
}

awaitable<void> echo_once(std::shared_ptr<grpc::Channel> channel) {
  grpc::Slice slice(std::string("ping"));
  grpc::ByteBuffer request(&slice, 1);
  platform::grpc_bridge::FinishHook no_hook;
  auto call = co_await platform::grpc_bridge::start_server_streaming<grpc::ByteBuffer, std::string>(
      channel, support::EchoServer::kMethod, std::move(request),
      [](const grpc::ByteBuffer&) -> std::expected<std::string, std::string> { return "m"; }, std::move(no_hook));
  if (call) (void)co_await (*call)->read();
}

// gRPC ends calls on its own threads; a call still open when its runtime is
// destroyed must not post its end into that runtime.
TEST(Runtime, TearDownWithGrpcCallsInFlight) {
  char tmpl[] = "/tmp/qrt-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    support::EchoServer server(dir + "/echo.sock");
    ASSERT_TRUE(server.serving());
    auto channel = support::unix_channel(dir + "/echo.sock");
    for (int round = 0; round < 20; ++round) {
      platform::Runtime rt{2};
      for (int i = 0; i < 8; ++i) platform::spawn(rt.executor(), echo_once(channel), "test", "call");
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
