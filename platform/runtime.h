#pragma once
// "The runtime": one multi-threaded io_context on which every task runs, and
// the way tasks are started on it.
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "platform/asio.h"
#include "platform/log.h"
#include "platform/wake_gate.h"

namespace platform {

// Owns an io_context and its worker threads. The destructor stops the
// context, joins the threads, then closes the context's wake gate, so a wake
// from another thread (a gRPC reactor, another runtime) that comes later is
// refused instead of reaching a destroyed context, and so is a task started
// later (spawn below).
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
  std::shared_ptr<WakeGate> gate_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The executor below any strands `ex` is wrapped in: the runtime's (or the
// context's) own executor.
inline asio::any_io_executor base_executor(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// The strand a new detached task runs on. Given an executor (a task's own,
// from this_coro::executor, is a strand), a fresh strand on the runtime's
// base executor: never one nested in the caller's strand, which would run the
// new task one step at a time with its parent and every sibling. It never
// blocks: the new task starts on a thread of its own instead of inside the
// spawning call. Given a strand by its own type, that strand itself: for a
// task that must share the state of an owner on that strand; it never blocks
// either, so a task started from inside that strand waits its turn rather
// than running inside the spawning call (which holds the runtime's gate).
template <class Executor>
auto strand_for(const Executor& ex) {
  return asio::make_strand(asio::require(base_executor(asio::any_io_executor(ex)), asio::execution::blocking.never));
}
template <class Inner>
auto strand_for(const asio::strand<Inner>& s) {
  return asio::require(s, asio::execution::blocking.never);
}
inline auto strand_for(asio::io_context& ctx) { return strand_for(ctx.get_executor()); }

// The execution context an executor (or a context itself) belongs to.
template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}
inline asio::execution_context& context_of(asio::io_context& ctx) { return ctx; }

// Logs the failure of a detached task (an escaping exception) at error under
// `target`, `what` naming the task. A cancelled task is not a failure.
void log_task_failure(std::exception_ptr e, const std::string& target, const std::string& what);

// Starts a detached task whose failure is logged, never silently dropped.
// This is the one way to start a task on the runtime.
//
// The task runs on a strand of its own made from the runtime's base executor
// (see strand_for), so sibling tasks run in parallel on the runtime's
// threads. Within one task everything stays on its strand: the branches of a
// race (`a || b`) run as separate coroutines on the task's executor, and
// Asio's cancellation slots that connect them are not thread-safe, so they
// must not run in parallel.
//
// Once the runtime is shutting down (its wake gate is closed) the task is
// not started: its frame is freed here, unrun. Tearing the context down
// destroys the frames still parked in it, and their destructors may spawn
// clean-up tasks; such a task would land on a fresh strand after Asio's
// strand service has shut down, where the queued task and its strand keep
// each other alive, and so would never run nor be freed.
template <class Executor, class Awaitable>
void spawn(const Executor& ex, Awaitable&& task, std::string target, std::string what) {
  auto gate = wake_gate(context_of(ex));
  const bool started = gate->pass([&] {
    asio::co_spawn(strand_for(ex), std::forward<Awaitable>(task),
                   [target = std::move(target), what = std::move(what)](std::exception_ptr e) {
                     if (e) log_task_failure(e, target, what);
                   });
  });
  if (!started) QLOG_DEBUG(target, "task {} not started: the runtime has stopped", what);
}

// Starts a task as spawn does, for a caller outside the runtime that wants
// its result (tests, command-line flows): the future yields the value or
// rethrows the task's exception. Refused like spawn once the runtime is
// shutting down: the future then holds a broken promise.
template <class Executor, class T>
std::future<T> spawn_future(const Executor& ex, awaitable<T> task) {
  auto gate = wake_gate(context_of(ex));
  std::future<T> out;
  if (!gate->pass([&] { out = asio::co_spawn(strand_for(ex), std::move(task), asio::use_future); })) {
    std::promise<T> dropped;
    out = dropped.get_future();
  }
  return out;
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
