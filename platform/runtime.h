#pragma once
// "The runtime": one multi-threaded io_context on which every task runs, and
// the way tasks are started on it.
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>

#include "platform/asio.h"
#include "platform/log.h"

namespace platform {

// Owns an io_context and its worker threads. The destructor stops the
// context and joins the threads.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Stops the context without waiting for pending work.
  void stop();

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Starts a detached task whose failure (an escaping exception) is logged at
// error under `target` with `what` naming the task, never silently dropped.
//
// Each task gets a strand of its own: the branches of a race (`a || b`) run
// as separate coroutines on the task's executor, and Asio's cancellation
// slots that connect them are not thread-safe, so on the multi-threaded
// runtime they must not run in parallel.
template <class Executor, class Awaitable>
void spawn(Executor&& ex, Awaitable&& task, std::string target, std::string what) {
  asio::co_spawn(asio::make_strand(std::forward<Executor>(ex)), std::forward<Awaitable>(task),
                 [target = std::move(target), what = std::move(what)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     if (se.code() == asio::error::operation_aborted) return;
                     QLOG_ERROR(target, "task {} failed: {}", what, se.what());
                   } catch (const std::exception& ex) {
                     QLOG_ERROR(target, "task {} failed: {}", what, ex.what());
                   } catch (...) {
                     QLOG_ERROR(target, "task {} failed", what);
                   }
                 });
}

// Runs `task` on a fresh single-threaded io_context until it completes and
// returns its value (rethrowing its exception). For command-line flows and tests.
template <class T>
T block_on(awaitable<T> task) {
  asio::io_context ctx;
  std::exception_ptr err;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, auto... v) {
    err = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) out.emplace(std::move(v)...);
    }
  });
  ctx.run();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Sleeps for `d` on the current coroutine's executor. Cancellable.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace platform
