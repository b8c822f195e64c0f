// The server bridge's read path over a real connection: gRPC reads a call's
// first request at once and each later one when the coroutine reads, and a
// read that loses a race keeps its message for the next read.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "platform/cancel_signal.h"
#include "platform/grpc_server_bridge.h"
#include "platform/runtime.h"
#include "support/raw_call.h"

namespace {

namespace asio = platform::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using platform::awaitable;
using platform::grpc_server::GrpcServer;
using platform::grpc_server::ServerCall;

constexpr auto kMethod = "/test.Bridge/Stream";

// The value of `f`, or a failed test (never a hang) when it does not come.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine did not complete";
    std::abort();
  }
  return f.get();
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("m" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'x'));
  return out;
}

// A bridge server serving one end of a socket pair; a client channel on the
// other. The test keeps a duplicate of the client's descriptor, so it can
// break the connection under gRPC's feet.
class Served : public ::testing::Test {
 protected:
  Served() {
    server_ = std::make_unique<GrpcServer>([this](std::unique_ptr<ServerCall> call) {
      std::lock_guard l(mu_);
      calls_.push_back(std::move(call));
      cv_.notify_all();
    });
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    platform::pipe::Socket served(rt_.executor());
    served.assign(asio::local::stream_protocol(), fds[0]);
    server_->add_connection(std::move(served));
    client_fd_ = ::dup(fds[1]);
    channel_ = grpc::CreateInsecureChannelFromFd("bridge-test", fds[1]);  // owns fds[1]
  }
  ~Served() override {
    server_->shutdown(0ms);
    ::close(client_fd_);
  }

  // The server side of the next call the client starts.
  std::unique_ptr<ServerCall> next_call() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 10s, [&] { return !calls_.empty(); })) {
      ADD_FAILURE() << "no call reached the server";
      std::abort();
    }
    auto call = std::move(calls_.front());
    calls_.pop_front();
    return call;
  }

  // Runs `task` on a strand of the runtime, as platform::spawn would.
  template <class T>
  std::future<T> run(awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(task), asio::use_future);
  }

  platform::Runtime rt_{2};
  std::unique_ptr<GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  int client_fd_ = -1;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<ServerCall>> calls_;
};

// Every message up to the end of the stream, then the end read once more.
struct Drained {
  std::vector<std::string> messages;
  bool ended = false;
  bool end_repeats = false;
};

awaitable<Drained> drain(ServerCall& call) {
  Drained d;
  for (;;) {
    auto r = co_await call.read();
    if (!r) co_return d;
    if (!*r) break;
    d.messages.push_back(std::move(**r));
  }
  d.ended = true;
  auto again = co_await call.read();
  d.end_repeats = again && !*again;
  co_return d;
}

TEST_F(Served, EveryMessageArrivesInOrderThenTheEnd) {
  // An empty message is a message, not the end.
  auto sent = numbered(40);
  sent.insert(sent.begin() + 3, std::string());
  for (const bool sent_before_reading : {true, false}) {
    SCOPED_TRACE(sent_before_reading ? "sent before reading" : "sent while reading");
    support::RawCall client(channel_, kMethod);
    ASSERT_TRUE(client.started());
    auto call = next_call();
    std::future<Drained> drained;
    if (!sent_before_reading) drained = run(drain(*call));
    for (const auto& m : sent) ASSERT_TRUE(client.write(m));
    ASSERT_TRUE(client.writes_done());
    if (sent_before_reading) drained = run(drain(*call));
    auto d = get(drained);
    EXPECT_EQ(d.messages, sent);
    EXPECT_TRUE(d.ended);
    EXPECT_TRUE(d.end_repeats);

    // The call still answers after the end of the requests.
    auto replied = run([](ServerCall& c) -> awaitable<bool> {
      const bool ok = co_await c.write("done");
      c.finish(grpc::Status::OK);
      co_return ok;
    }(*call));
    EXPECT_TRUE(get(replied));
    EXPECT_EQ(client.read(), std::optional<std::string>("done"));
    EXPECT_TRUE(client.finish().ok());
  }
}

// Runs the io_context that `f` depends on until `f` is ready; nothing when
// it does not complete (bounded).
template <class T>
std::optional<T> drive(asio::io_context& ctx, std::future<T>& f) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (f.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    ctx.restart();
    if (ctx.run_for(10ms) == 0) std::this_thread::sleep_for(1ms);
  }
  return f.get();
}

std::string text(const ServerCall::ReadResult& r) { return r && *r ? **r : std::string("<end or error>"); }

// The read's message is handed to its coroutine at the moment another
// branch has already won: the winner is taken and the read's message must
// stay for the next read. The io_context is run by hand so that the
// winner's wake-up is queued ahead of the message's.
TEST_F(Served, AReadThatLosesARaceKeepsItsMessage) {
  support::RawCall client(channel_, kMethod);
  ASSERT_TRUE(client.started());
  auto call = next_call();
  asio::io_context ctx;
  std::vector<std::string> got;
  const auto sent = numbered(5);
  for (const auto& m : sent) {
    platform::CancelSignal cancel;
    auto raced = asio::co_spawn(
        ctx,
        [](platform::CancelSignal c, ServerCall& call) -> awaitable<std::optional<std::string>> {
          auto r = co_await (c.wait() || call.read());
          if (r.index() == 0) co_return std::nullopt;
          co_return text(std::get<1>(r));
        }(cancel, *call),
        asio::use_future);
    ctx.restart();
    ctx.poll();  // both branches parked
    cancel.fire();
    ASSERT_TRUE(client.write(m));
    // Time for the message to reach the bridge and wake the parked read. Had
    // it not arrived yet, the read would only lose a plain race.
    std::this_thread::sleep_for(20ms);
    auto won = drive(ctx, raced);
    ASSERT_TRUE(won) << "the race did not end";
    if (*won) {
      got.push_back(**won);
      continue;
    }
    auto next = asio::co_spawn(ctx, call->read(), asio::use_future);
    auto r = drive(ctx, next);
    if (!r) {
      ADD_FAILURE() << "the message of the lost race was lost: " << m;
      break;
    }
    got.push_back(text(*r));
  }
  EXPECT_EQ(got, sent);
}

// Reads raced against timers on the runtime, with the client writing
// back-to-back: every lost race keeps its message, order is kept.
TEST_F(Served, ReadsRacedAgainstTimersLoseNothing) {
  support::RawCall client(channel_, kMethod);
  ASSERT_TRUE(client.started());
  auto call = next_call();
  struct Outcome {
    std::vector<std::string> messages;
    int lost = 0;
    bool ended = false;
  };
  auto raced = run([](ServerCall& call) -> awaitable<Outcome> {
    Outcome o;
    for (int i = 0;; ++i) {
      auto r = co_await (platform::sleep_for(std::chrono::microseconds(i % 3 * 50)) || call.read());
      if (r.index() == 0) {
        ++o.lost;
        continue;
      }
      auto& read = std::get<1>(r);
      if (!read || !*read) {
        o.ended = read.has_value();
        co_return o;
      }
      o.messages.push_back(std::move(**read));
    }
  }(*call));
  const auto sent = numbered(200);
  std::thread writer([&] {
    for (const auto& m : sent)
      if (!client.write(m)) break;
    client.writes_done();
  });
  auto o = get(raced);
  writer.join();
  EXPECT_EQ(o.messages, sent);
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.lost, 0) << "no read lost a race: the test did not exercise the path";
}

// The client leaves while the coroutine waits for a request: the read ends
// with the status that broke the call, and keeps repeating it.
TEST_F(Served, AClientThatLeavesEndsAPendingRead) {
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "connection lost" : "call cancelled");
    auto client = std::make_unique<support::RawCall>(channel_, kMethod);
    ASSERT_TRUE(client->started());
    auto call = next_call();
    ASSERT_TRUE(client->write("hello"));
    auto reads = run([](ServerCall& call) -> awaitable<std::vector<ServerCall::ReadResult>> {
      std::vector<ServerCall::ReadResult> out;
      out.push_back(co_await call.read());
      out.push_back(co_await call.read());  // pending when the client leaves
      out.push_back(co_await call.read());
      co_return out;
    }(*call));
    ASSERT_EQ(reads.wait_for(50ms), std::future_status::timeout);  // waiting for a second request
    if (disconnect)
      ::shutdown(client_fd_, SHUT_RDWR);
    else
      client.reset();  // cancels the call
    auto r = get(reads);
    ASSERT_TRUE(r[0] && *r[0]);
    EXPECT_EQ(**r[0], "hello");
    for (std::size_t i = 1; i < r.size(); ++i) {
      ASSERT_FALSE(r[i]) << "read " << i << " did not fail";
      EXPECT_EQ(r[i].error().error_code(), grpc::StatusCode::CANCELLED);
    }
  }
}

}  // namespace
