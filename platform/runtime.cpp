/*
 * Runs an io_context on worker threads, which a work guard keeps alive while idle. Shutdown order
 * matters: stop, join, then close the gate. The creation hook is read in the constructor, so it
 * affects only runtimes made after it is set.
 */
#include "platform/runtime.h"

#include "platform/runtime_hook.h"

namespace platform {

namespace {
// A function-local static is initialised on first use, so the hook can be set during static
// initialisation.
std::function<void(asio::any_io_executor)>& creation_hook() {
  static std::function<void(asio::any_io_executor)> hook;
  return hook;
}
}  // namespace

Runtime::Runtime(unsigned threads) : gate_(wake_gate(ctx_)), work_(ctx_.get_executor()) {
  // hardware_concurrency may return 0; the result is at least 2, and 8 for 8 cores.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  if (auto& hook = creation_hook()) hook(ctx_.get_executor());
}

void set_runtime_creation_hook(std::function<void(asio::any_io_executor)> hook) {
  creation_hook() = std::move(hook);
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  // Joining means a worker thread must not destroy its own Runtime.
  for (auto& t : threads_) t.join();
  // No thread runs the context any more; from here a wake from elsewhere is
  // refused. The handlers still queued are destroyed with the context.
  gate_->close();
}

void Runtime::stop() { ctx_.stop(); }

void log_task_failure(std::exception_ptr e, const std::string& target, const std::string& what) {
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
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

}  // namespace platform
