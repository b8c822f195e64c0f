#include "platform/desktop/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace platform::desktop {
namespace {

// The jobs waiting for the main loop, served by one idle source at a time.
struct Hops {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  GSource* source = nullptr;  // the idle source that will serve the queue (a reference of ours)
  bool closed = false;
};

Hops& hops() {
  static auto* h = new Hops;  // never destroyed: hops may come from threads ending after main
  return *h;
}

// Main thread: runs the queued jobs in order, the lock released around each.
gboolean serve(gpointer) {
  auto& h = hops();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(h.mu);
      if (h.queue.empty()) {
        if (h.source) g_source_unref(std::exchange(h.source, nullptr));
        return G_SOURCE_REMOVE;
      }
      job = std::move(h.queue.front());
      h.queue.pop_front();
    }
    job();
  }
}

}  // namespace

void invoke_on_main(std::function<void()> fn) {
  auto& h = hops();
  GMainContext* main = g_main_context_default();
  std::unique_lock lock(h.mu);
  if (h.closed) {
    lock.unlock();
    return;  // `fn` is freed here: its awaiting side gets its answer
  }
  if (g_main_context_is_owner(main)) {
    lock.unlock();
    fn();
    return;
  }
  h.queue.push_back(std::move(fn));
  if (h.source) return;
  // Always through a source of the main context: g_main_context_invoke would
  // run the job on the calling thread whenever it can acquire the context
  // between two iterations of the main loop.
  h.source = g_idle_source_new();
  g_source_set_priority(h.source, G_PRIORITY_DEFAULT);
  g_source_set_callback(h.source, serve, nullptr, nullptr);
  g_source_attach(h.source, main);
}

MainLoopScope::MainLoopScope() {
  auto& h = hops();
  std::lock_guard lock(h.mu);
  h.closed = false;
}

MainLoopScope::~MainLoopScope() {
  auto& h = hops();
  std::deque<std::function<void()>> dropped;
  GSource* source = nullptr;
  {
    std::lock_guard lock(h.mu);
    h.closed = true;
    dropped.swap(h.queue);
    source = std::exchange(h.source, nullptr);
  }
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  // Freed outside the lock: a job's captures may post again (refused now).
  dropped.clear();
}

}  // namespace platform::desktop
