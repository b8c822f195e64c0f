#pragma once
// A small pool of threads for work that blocks (credential-store calls,
// signature checks, file I/O of size, loading a library), so that it never
// holds one of the runtime's threads.
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/asio.h"

namespace platform {

// The process-wide blocking pool. Created on first use; its threads are
// joined at process exit.
asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception `fn` threw). Cancelling the caller does
// not stop `fn`: it runs to its end (a race around it waits for that) and its
// result is dropped. The caller's cancellation is not passed to the pool's
// task at all: with Boost 1.81 a spawned task cancelled after it finished
// without suspending throws out of the thread that runs it.
//
// Not a coroutine itself: g++ 12 mishandles a by-value coroutine parameter
// that is moved into a lambda capture (the frame's copy is destroyed twice),
// so `fn` goes straight to the spawned task.
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
}

}  // namespace platform
