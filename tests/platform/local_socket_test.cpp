#include <boost/asio/experimental/awaitable_operators.hpp>
using namespace boost::asio::experimental::awaitable_operators;
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/peers.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

struct PipeRoot {
  std::string dir;
  PipeRoot() {
    char tmpl[] = "/tmp/qpipeXXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("QUILLORY_PIPE_ROOT", dir.c_str(), 1);
  }
  ~PipeRoot() { fs::remove_all(dir); }
};

TEST(PipeName, MapsNamesIntoTheRootOnly) {
  struct Case { std::string name, expect; } cases[] = {
      {R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)", "/r/Tarnwick%5Cin.quillory.app%5CExecutor"},
      {R"(\\.\PIPE\x)", "/r/x"},
      {R"(\\.\pipe\..)", "/r/%2E."},
      {R"(\\.\pipe\../../etc/passwd)", "/r/%2E.%2F..%2Fetc%2Fpasswd"},
      {R"(\\.\pipe\a b/c)", "/r/a%20b%2Fc"},
      {"\\\\.\\pipe\\\xff\x00z", std::string("/r/%FF")},
      {R"(\\.\pipe\)", "/r/%"},
  };
  cases[5].name = std::string("\\\\.\\pipe\\\xff\0z", 12);
  cases[5].expect = "/r/%FF%00z";
  for (auto& c : cases) EXPECT_EQ(pipe::socket_path_in("/r", c.name), c.expect) << c.name;
}

TEST(PipeName, LongNamesAreCutWithADigestAndStayDistinct) {
  const std::string root = "/tmp/some-root";
  const std::string a = R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\\)" + std::string(200, 'a');
  const std::string b = a + "b";
  const auto pa = pipe::socket_path_in(root, a), pb = pipe::socket_path_in(root, b);
  EXPECT_LE(pa.size(), pipe::kMaxSocketPath);
  EXPECT_LE(pb.size(), pipe::kMaxSocketPath);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(fs::path(pa).parent_path(), root);
  // A cut never splits an escape.
  const std::string c = R"(\\.\pipe\)" + std::string(300, '\\');
  const auto pc = pipe::socket_path_in(root, c);
  const auto file = fs::path(pc).filename().string();
  const auto tilde = file.rfind('~');
  EXPECT_EQ(tilde % 3, 0u) << file;
}

// The test peers map names with their own Python copy of the rule; both must
// give the same path for every kind of name, the long and the odd ones too.
TEST(PipeName, PeersPythonRuleGivesTheSamePaths) {
  const std::string python = support::peer_python();
  const std::string peers = support::peers_dir();
  const std::string root = "/tmp/some-root";
  std::vector<std::string> names = {
      R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)",
      R"(\\.\PIPE\x)",
      R"(\\.\pipe\../../etc/passwd)",
      R"(\\.\pipe\)",
      "no-prefix.name",
      std::string("\\\\.\\pipe\\\xff\0z%", 13),
      R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\)" + std::string(200, 'a'),
      R"(\\.\pipe\)" + std::string(300, '\\'),
      R"(\\.\pipe\)" + std::string(80, 'b') + "%x",
  };
  std::vector<std::string> argv = {python, "-c",
                                   "import sys; sys.path.insert(0, sys.argv[1]); from common import pipes\n"
                                   "for h in sys.argv[3:]: print(pipes.socket_path_in(sys.argv[2], bytes.fromhex(h)))",
                                   peers, root};
  std::string expected;
  for (const auto& n : names) {
    std::string hex;
    for (unsigned char c : n) hex += fmt::format("{:02x}", c);
    argv.push_back(hex);
    expected += pipe::socket_path_in(root, n) + "\n";
  }
  auto r = block_on(run_process(argv));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->out, expected);
}

TEST(LocalSocket, ConnectsAndReportsPeerCredentials) {
  PipeRoot root;
  block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = pipe::Listener::bind(ex, R"(\\.\pipe\t\one)");
    EXPECT_TRUE(l.has_value());
    struct stat st{};
    EXPECT_EQ(::stat(pipe::root_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto client = co_await pipe::connect(R"(\\.\pipe\t\one)");
    EXPECT_TRUE(client.has_value());
    auto acc = co_await (*l)->accept();
    EXPECT_TRUE(acc.has_value());
    EXPECT_EQ(acc->second.pid, ::getpid());
    EXPECT_TRUE(pipe::peer_is_trusted(acc->second));
  }());
}

TEST(LocalSocket, MissingPipeFailsAtOnceAndStaleFileIsReplaced) {
  PipeRoot root;
  block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto missing = co_await pipe::connect(R"(\\.\pipe\nobody)");
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().value(), ENOENT);

    // A socket file without a server behind it: stale.
    const auto path = pipe::socket_path(R"(\\.\pipe\stale)");
    {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, path.c_str());
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
      ::close(fd);
    }
    auto refused = co_await pipe::connect(R"(\\.\pipe\stale)");
    EXPECT_EQ(refused.error().value(), ECONNREFUSED);
    auto l = pipe::Listener::bind(ex, R"(\\.\pipe\stale)");
    EXPECT_TRUE(l.has_value());
    // A live one is taken.
    auto again = pipe::Listener::bind(ex, R"(\\.\pipe\stale)");
    EXPECT_FALSE(again.has_value());
    l->reset();
    EXPECT_FALSE(fs::exists(path));
  }());
}

TEST(LocalSocket, BusyBacklogIsRetriedUntilAnInstanceIsFree) {
  PipeRoot root;
  block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = pipe::Listener::bind(ex, R"(\\.\pipe\busy)", 0);
    // Fill the backlog without accepting.
    std::vector<pipe::Socket> held;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await (pipe::connect(R"(\\.\pipe\busy)", std::chrono::milliseconds(1)) ||
                         sleep_for(std::chrono::milliseconds(50)));
      if (s.index() == 1) break;
      held.push_back(std::move(*std::get<0>(s)));
    }
    bool connected = false;
    asio::co_spawn(ex, [&]() -> awaitable<void> {
      auto s = co_await pipe::connect(R"(\\.\pipe\busy)", std::chrono::milliseconds(10));
      connected = s.has_value();
    }, asio::detached);
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(connected);
    // Accept the queued ones: room frees up and the waiting client gets in.
    for (int i = 0; i < 10 && !connected; ++i) {
      auto a = co_await ((*l)->accept() || sleep_for(std::chrono::milliseconds(200)));
      (void)a;
    }
    EXPECT_TRUE(connected);
  }());
}

}  // namespace
