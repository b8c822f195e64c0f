// The client stream bridge's reads against its call state: gRPC reports the
// headers and the messages on its own threads in no fixed order, and every
// report wakes every waiter, so a read must not take a wake for the end.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "platform/grpc_bridge.h"
#include "platform/runtime.h"

namespace {

namespace bridge = platform::grpc_bridge;
namespace asio = platform::asio;
using namespace std::chrono_literals;
using State = bridge::detail::CallState<std::string>;

// The value of `f`, or a failed test (never a hang) when it does not come.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not complete";
    std::abort();
  }
  return f.get();
}

void report(State& s, auto edit) {
  std::lock_guard lock(s.mu);
  edit(s);
  s.wake_all();
}

TEST(GrpcBridge, HeadersAfterTheFirstMessageAreNeitherAMessageNorTheEnd) {
  platform::Runtime rt{1};
  auto state = std::make_shared<State>();
  bridge::ClientReadCall<std::string> call(state);

  // The first message is seen before the headers: the call counts as started.
  auto started = asio::co_spawn(rt.executor(), call.wait_started(), asio::use_future);
  report(*state, [](State& s) { s.messages.push_back("running"); });
  ASSERT_TRUE(get(started));
  auto first = asio::co_spawn(rt.executor(), call.read(), asio::use_future);
  EXPECT_EQ(*get(first), std::optional<std::string>("running"));

  auto next = asio::co_spawn(rt.executor(), call.read(), asio::use_future);
  std::this_thread::sleep_for(20ms);  // let the read park
  report(*state, [](State& s) { s.headers = true; });
  ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);  // still waiting

  report(*state, [](State& s) { s.messages.push_back("exited"); });
  EXPECT_EQ(*get(next), std::optional<std::string>("exited"));
  report(*state, [](State& s) { s.end = grpc::Status(grpc::StatusCode::CANCELLED, "gone"); });
  auto last = asio::co_spawn(rt.executor(), call.read(), asio::use_future);
  auto end = get(last);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
