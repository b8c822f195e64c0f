#pragma once
// Runs a coroutine on a runtime from a test's thread and waits for its value.
#include <future>
#include <optional>
#include <type_traits>

#include <boost/asio/use_future.hpp>

#include "platform/asio.h"

namespace support {

// Starts `task` on `ex`; the future carries its value (or exception).
template <class T>
std::future<T> start_task(platform::asio::any_io_executor ex, platform::awaitable<T> task) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return platform::asio::co_spawn(ex, std::move(task), platform::asio::use_future);
  } else {
    // use_future needs a default-constructible value: carry it in an optional.
    auto wrapped = [](platform::awaitable<T> t) -> platform::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto f = platform::asio::co_spawn(ex, wrapped(std::move(task)), platform::asio::use_future);
    return std::async(std::launch::deferred, [f = std::move(f)]() mutable { return std::move(*f.get()); });
  }
}

template <class T>
T run_task(platform::asio::any_io_executor ex, platform::awaitable<T> task) {
  return start_task(ex, std::move(task)).get();
}

}  // namespace support
