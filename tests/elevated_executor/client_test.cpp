// The executor client against the real fake executor (a separate Python
// process serving executor.Executor on its socket), over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/local_socket.h"
#include "platform/runtime.h"
#include "support/eventually.h"
#include "support/fake_executor.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

using namespace platform;
using namespace elevated_executor::client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kPipe = R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)";

using support::eventually;

class ExecutorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qexecXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("QUILLORY_PIPE_ROOT", (dir_ + "/pipes").c_str(), 1);
  }
  void TearDown() override {
    stop_executor();
    fs::remove_all(dir_);
  }

  // Runs `task` on the runtime and waits for its value (co_spawn needs a
  // default-constructible result, hence the optional).
  template <class T>
  T run(awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
    } else {
      auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> { co_return co_await std::move(t); };
      return std::move(*asio::co_spawn(rt_.executor(), wrapped(std::move(task)), asio::use_future).get());
    }
  }
  template <class T>
  std::future<std::optional<T>> start_task(awaitable<T> task) {
    auto wrapped = [](awaitable<T> t) -> awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return asio::co_spawn(rt_.executor(), wrapped(std::move(task)), asio::use_future);
  }

  // Starts the fake executor serving kPipe; waits until it accepts connections.
  void start_executor(std::vector<std::string> env = {}) {
    auto e = support::FakeExecutor::start(rt_.executor(), kPipe, dir_ + "/state", std::move(env));
    ASSERT_TRUE(e.has_value()) << e.error();
    executor_ = std::move(*e);
  }

  // Kills the fake executor and what it started at once (no clean shutdown:
  // the pipe just goes).
  void stop_executor() {
    if (!executor_) return;
    const auto left = executor_->stop();
    EXPECT_TRUE(left.empty()) << "the fake executor's processes did not end:" << support::describe(left);
    executor_.reset();
  }

  static executor::StartServiceRequest sh(const std::string& script) {
    executor::StartServiceRequest r;
    r.set_program("/bin/sh");
    r.add_args("-c");
    r.add_args(script);
    r.set_flag(false);
    return r;
  }

  // A client of the running fake executor; nothing (and a failure) when it
  // cannot connect.
  std::optional<ExecutorClient> connect() {
    auto c = run(ExecutorClient::connect(kPipe));
    if (!c) {
      ADD_FAILURE() << c.error().to_string();
      return std::nullopt;
    }
    return std::move(*c);
  }

  std::unique_ptr<StartServiceStream> start(ExecutorApi& api, executor::StartServiceRequest req) {
    auto s = run(api.start_service(std::move(req)));
    if (!s) {
      ADD_FAILURE() << s.error().error_message();
      return nullptr;
    }
    return std::move(*s);
  }

  std::string dir_;
  Runtime rt_{2};
  std::unique_ptr<support::FakeExecutor> executor_;
};

TEST_F(ExecutorClientTest, StartsProgramAndStreamsRunningThenExited) {
  start_executor();
  auto connected = connect();
  ASSERT_TRUE(connected);
  auto& client = *connected;
  auto copy = client;  // copies share the connection and run calls at once
  auto a = start(client, sh("sleep 0.3; exit 7"));
  auto b = start(copy, sh("exit 0"));
  ASSERT_TRUE(a && b);
  struct Expect {
    StartServiceStream* stream;
    int code;
  };
  for (auto e : {Expect{a.get(), 7}, Expect{b.get(), 0}}) {
    auto first = run(e.stream->read());
    ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(to_string(**first), "StartServiceResponse { state: Running, exit_code: 0, error: None }");
    auto second = run(e.stream->read());
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ((*second)->state(), executor::Exited);
    EXPECT_EQ((*second)->exit_code(), e.code);
    auto end = run(e.stream->read());
    ASSERT_TRUE(end.has_value()) << end.error().error_message();
    EXPECT_FALSE(end->has_value());
  }
  // The executor saw the request as sent: flag present and false.
  std::ifstream log(dir_ + "/state/requests.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_NE(line.find(R"("flag": false)"), std::string::npos) << line;
}

TEST_F(ExecutorClientTest, ProgramThatCannotStartReportsFailed) {
  start_executor();
  auto connected = connect();
  ASSERT_TRUE(connected);
  auto& client = *connected;
  executor::StartServiceRequest req;
  req.set_program("/nonexistent/TarnWick");
  req.add_args("verify");
  req.set_mode(2);
  req.set_flag(true);
  auto stream = start(client, req);
  ASSERT_TRUE(stream);
  auto failed = run(stream->read());
  ASSERT_TRUE(failed.has_value() && failed->has_value());
  EXPECT_EQ((*failed)->state(), executor::Failed);
  EXPECT_TRUE((*failed)->has_error());
  auto end = run(stream->read());
  EXPECT_TRUE(end.has_value() && !end->has_value());
}

TEST_F(ExecutorClientTest, MissingOrRefusedPipeFailsAtOnceWithTransportError) {
  // No executor at all.
  auto missing = run(ExecutorClient::connect(kPipe));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_transport());
  EXPECT_EQ(missing.error().to_string(), "TransportError(No such file or directory)");

  // A socket file nobody listens on (the executor died): refused.
  ASSERT_TRUE(pipe::ensure_root(pipe::root_dir()).has_value());
  const auto path = pipe::socket_path(kPipe);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto refused = run(ExecutorClient::connect(kPipe));
  ::close(fd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "TransportError(Connection refused)");
}

TEST_F(ExecutorClientTest, BusyPipeIsRetriedUntilAnInstanceIsFree) {
  auto listener = pipe::Listener::bind(rt_.executor(), kPipe, /*backlog=*/0);
  ASSERT_TRUE(listener.has_value());
  // One pending connection fills a backlog of 0: the next connect is "busy".
  auto filler = run(pipe::connect(kPipe));
  ASSERT_TRUE(filler.has_value());
  auto pending = start_task(ExecutorClient::connect(kPipe));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "connect gave up on a busy pipe";
  auto accepted = run((*listener)->accept());  // frees the instance
  ASSERT_TRUE(accepted.has_value());
  auto client = pending.get();
  EXPECT_TRUE(client->has_value());
}

TEST_F(ExecutorClientTest, LostConnectionFailsTheCallAndTheNextCallReconnects) {
  start_executor();
  auto connected = connect();
  ASSERT_TRUE(connected);
  auto& client = *connected;
  auto stream = start(client, sh("sleep 2"));
  ASSERT_TRUE(stream);
  auto running = run(stream->read());
  ASSERT_TRUE(running.has_value() && running->has_value());

  stop_executor();
  auto lost = run(stream->read());
  ASSERT_FALSE(lost.has_value()) << "a lost connection must not read as a normal end";
  EXPECT_EQ(lost.error().error_code(), grpc::StatusCode::UNAVAILABLE) << lost.error().error_message();

  // While the executor is away the call cannot start.
  auto down = run(client.start_service(sh("exit 0")));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(down.error().error_message(), "Service was not ready: No such file or directory");

  // Back again: the next call reconnects through the pipe.
  start_executor();
  auto again = start(client, sh("exit 3"));
  ASSERT_TRUE(again);
  run(again->read());
  auto exited = run(again->read());
  ASSERT_TRUE(exited.has_value() && exited->has_value());
  EXPECT_EQ((*exited)->exit_code(), 3);

  // Restarted while no call ran: the very next call still goes through.
  stop_executor();
  start_executor();
  auto after_idle = start(client, sh("exit 4"));
  ASSERT_TRUE(after_idle);
  auto first = run(after_idle->read());
  EXPECT_TRUE(first.has_value() && first->has_value());
}

TEST_F(ExecutorClientTest, DroppingTheStreamCancelsTheCallAndEndsTheProgram) {
  start_executor();
  auto connected = connect();
  ASSERT_TRUE(connected);
  auto& client = *connected;
  const auto pid_file = dir_ + "/pid";
  auto stream = start(client, sh("echo $$ > " + pid_file + "; exec sleep 60"));
  ASSERT_TRUE(stream);
  auto running = run(stream->read());
  ASSERT_TRUE(running.has_value() && running->has_value());
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(pid_file);
    return static_cast<bool>(f >> pid);
  }));
  ASSERT_EQ(::kill(pid, 0), 0);

  stream.reset();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the started program still runs";
}

TEST_F(ExecutorClientTest, OddAndMalformedResponsesReachTheReader) {
  // state 7, then a response whose error is not UTF-8, then one never read.
  start_executor({"FAKE_EXECUTOR_RAW_RESPONSES=0807,1a02c328,0801"});
  auto connected = connect();
  ASSERT_TRUE(connected);
  auto& client = *connected;
  auto stream = start(client, sh("exit 0"));
  ASSERT_TRUE(stream);
  auto odd = run(stream->read());
  ASSERT_TRUE(odd.has_value() && odd->has_value());
  EXPECT_EQ(static_cast<int>((*odd)->state()), 7);
  EXPECT_EQ(to_string(**odd), "StartServiceResponse { state: 7, exit_code: 0, error: None }");
  auto bad = run(stream->read());
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().error_message().find("StartServiceResponse.error"), std::string::npos)
      << bad.error().error_message();
  auto after = run(stream->read());  // the end repeats
  EXPECT_FALSE(after.has_value());

  // The connection stays usable for the next call.
  auto next = run(client.start_service(sh("exit 0")));
  EXPECT_TRUE(next.has_value());
}

}  // namespace
