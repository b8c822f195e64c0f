// SIGTERM seen by a StopSignalWatch while the main thread does not run its
// loop, beside the loop's own GLib source for the same signal: both see it,
// and the loop's source keeps catching the signal once the watch is gone.
#include <gtest/gtest.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "platform/desktop/stop_signals.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;

struct LoopSource {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int seen = 0;
  guint id = 0;
  LoopSource() {
    id = g_unix_signal_add(
        SIGTERM,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<LoopSource*>(p);
          ++self->seen;
          g_main_loop_quit(self->loop);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  ~LoopSource() {
    g_source_remove(id);
    g_main_loop_unref(loop);
  }
  // Runs the default context until the source has seen `n` signals (or 10 s).
  void run_until(int n) {
    guint limit = g_timeout_add_seconds(
        10,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    while (seen < n) {
      const int before = seen;
      g_main_loop_run(loop);
      if (seen == before) break;  // the time limit
    }
    if (seen >= n) g_source_remove(limit);
  }
};

TEST(StopSignalWatch, SeesSigtermWhileTheLoopWaitsAndLeavesTheLoopsSourceInPlace) {
  LoopSource loop_source;
  {
    std::promise<void> seen;
    std::once_flag once;
    StopSignalWatch watch([&] { std::call_once(once, [&] { seen.set_value(); }); });
    ::kill(::getpid(), SIGTERM);
    // The default context is not iterated meanwhile, as when set-up holds the
    // main thread.
    EXPECT_EQ(seen.get_future().wait_for(10s), std::future_status::ready);
  }
  // The loop's own source saw the same signal, served once its loop runs.
  loop_source.run_until(1);
  EXPECT_EQ(loop_source.seen, 1);

  // The watch is gone: the process still catches SIGTERM through the loop's source.
  ::kill(::getpid(), SIGTERM);
  loop_source.run_until(2);
  EXPECT_EQ(loop_source.seen, 2);
}

}  // namespace
}  // namespace platform::desktop
