/*
 * Gathers the Asio headers for coroutines, timers and cancellation, and gives their names a short
 * form inside namespace platform, where code can write asio::, awaitable<T> and use_awaitable
 * directly.
 */
#pragma once
// The runtime's common vocabulary: Boost.Asio with C++20 coroutines.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {
namespace asio = boost::asio;
using boost::system::error_code;
// With the default argument, awaitable<> is a coroutine that returns nothing.
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
}  // namespace platform
