// The hop to the GTK main thread (a plain GLib main loop on the test's
// thread, no display): a hop runs while the loop runs, and once the loop has
// ended every hop, pending or later, is answered and its job freed.
#include <gtest/gtest.h>
#include <glib.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/desktop/main_thread.h"
#include "platform/runtime.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;

// A hop awaited by a task on the runtime; the future has the task's answer.
std::future<int> hop_from_runtime(Runtime& rt, std::function<int()> fn) {
  auto task = [](std::function<int()> fn) -> awaitable<int> { co_return co_await on_main(std::move(fn)); };
  return spawn_future(rt.executor(), task(std::move(fn)));
}

TEST(MainThreadHop, RunsOnTheLoopWhileItRuns) {
  Runtime rt(2);
  MainLoopScope scope;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  auto answer = hop_from_runtime(rt, [&] {
    ran_on = std::this_thread::get_id();
    g_main_loop_quit(loop);
    return 42;
  });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 42);
  EXPECT_EQ(ran_on, main_id);
}

TEST(MainThreadHop, AfterTheLoopEndedEveryHopIsAnsweredAndFreed) {
  Runtime rt(2);
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watched = sentinel;
  bool ran = false;
  std::future<int> pending;
  {
    MainLoopScope scope;
    // Queued while no loop iterates; the loop then ends (the scope closes).
    pending = hop_from_runtime(rt, [&ran, s = sentinel] { return ran = true, 7; });
    for (int i = 0; i < 10000 && !g_main_context_pending(nullptr); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(g_main_context_pending(nullptr));
  }
  sentinel.reset();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), 0);  // the default value: the job never ran
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watched.expired());  // and it was freed

  // A hop that comes after the end is answered and freed at once, too.
  auto later_sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> later_watched = later_sentinel;
  auto later = hop_from_runtime(rt, [&ran, s = std::move(later_sentinel)] { return ran = true, 8; });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(later.get(), 0);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(later_watched.expired());
  // Nothing is left on the main context for a later loop to run.
  EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::desktop
