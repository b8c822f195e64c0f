#pragma once
// A thread that runs the jobs it is given, one after the other, in order:
// the application thread of the benchmarks' yardsticks (a hop to it and back
// is what a host pays to reach its own threads).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

class WorkerThread {
 public:
  WorkerThread() : thread_([this] { loop(); }) {}
  // Runs the jobs already given, then ends.
  ~WorkerThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace support
