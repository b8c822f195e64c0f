#pragma once
// Runs coroutines of the transports on a real multi-threaded runtime from
// synchronous test bodies.
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime.h"

namespace quillory::test {

template <class T>
T run_on(platform::Runtime& rt, platform::awaitable<T> task) {
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

template <class T, class Executor>
T run_on_strand(Executor strand, platform::awaitable<T> task) {
  return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

}  // namespace quillory::test
