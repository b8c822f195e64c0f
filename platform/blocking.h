#pragma once
// A small pool of threads for work that blocks (credential-store calls,
// signature checks, file I/O of size, loading a library), so that it never
// holds one of the runtime's threads.
#include <type_traits>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "platform/asio.h"

namespace platform {

// The process-wide blocking pool. Created on first use; its threads are
// joined at process exit.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception `fn` threw). Cancelling the caller does
// not stop `fn`: it runs to its end and its result is dropped.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // `fn` travels as the parameter of a coroutine made here, not as the capture
  // of a lambda temporary in the co_await: g++ 12 destroys such a temporary
  // twice when its captures own memory.
  auto call = [](F f) -> awaitable<R> { co_return f(); };
  auto work = call(std::move(fn));
  co_return co_await asio::co_spawn(blocking_pool(), std::move(work), use_awaitable);
}

}  // namespace platform
