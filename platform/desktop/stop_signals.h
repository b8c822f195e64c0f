#pragma once
// SIGINT and SIGTERM seen from a thread of its own, for work that holds the
// main thread before (or outside) its loop: the loop's own signal handlers
// only run when the loop does.
//
// The watch sits beside any other GLib watch of the same signals: each of
// them sees every signal, so the loop's handlers still act once it runs.
#include <functional>
#include <memory>

namespace platform::desktop {

class StopSignalWatch {
 public:
  // `on_signal` runs on the watch's thread, once for each SIGINT or SIGTERM
  // that arrives while the watch lives.
  explicit StopSignalWatch(std::function<void()> on_signal);
  // Returns once `on_signal` has returned for good.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
