/*
 * Attaches one GLib source per signal to a private main context, which a dedicated thread iterates
 * until the destructor raises the stop flag, wakes the context and joins the thread.
 */
#include "platform/desktop/stop_signals.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform::desktop {

struct StopSignalWatch::Impl {
  std::function<void()> on_signal;
  GMainContext* context = g_main_context_new();
  std::vector<GSource*> sources;
  std::atomic<bool> stop{false};
  std::thread thread;
};

StopSignalWatch::StopSignalWatch(std::function<void()> on_signal) : impl_(std::make_unique<Impl>()) {
  impl_->on_signal = std::move(on_signal);
  for (int sig : {SIGINT, SIGTERM}) {
    GSource* source = g_unix_signal_source_new(sig);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->on_signal();
          return G_SOURCE_CONTINUE;
        },
        impl_.get(), nullptr);
    g_source_attach(source, impl_->context);
    // The context holds its own reference; this one keeps the pointer valid until the destructor
    // destroys and unrefs the source.
    impl_->sources.push_back(source);
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    // A wake-up that comes before the first wait is kept by the context, so
    // the stop flag is never missed.
    while (!impl->stop.load()) g_main_context_iteration(impl->context, TRUE);
    g_main_context_pop_thread_default(impl->context);
  });
}

StopSignalWatch::~StopSignalWatch() {
  // The flag goes up before the wake-up: woken first, the thread could still read false and block
  // again, and the join would hang.
  impl_->stop.store(true);
  g_main_context_wakeup(impl_->context);
  impl_->thread.join();
  for (GSource* source : impl_->sources) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_main_context_unref(impl_->context);
}

}  // namespace platform::desktop
