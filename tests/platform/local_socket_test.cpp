#include <boost/asio/experimental/awaitable_operators.hpp>
using namespace boost::asio::experimental::awaitable_operators;
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/local_socket.h"
#include "platform/log.h"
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

// A client refuses a root that is not this user's private folder, before it
// looks for any socket in it: another user may have made it first.
TEST(LocalSocket, ClientRefusesARootThatIsNotPrivate) {
  PipeRoot base;
  // The client's error (none: connected).
  const auto refused = [](const std::string& root) {
    ::setenv("QUILLORY_PIPE_ROOT", root.c_str(), 1);
    return block_on([]() -> awaitable<error_code> {
      auto r = co_await pipe::connect(R"(\\.\pipe\t\one)");
      co_return r ? error_code() : r.error();
    }());
  };
  const auto open_to_all = base.dir + "/open";
  fs::create_directory(open_to_all);
  fs::permissions(open_to_all, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto linked = base.dir + "/link";
  fs::create_directory_symlink(base.dir, linked);
  for (const auto& root : {open_to_all, linked}) {
    auto ec = refused(root);
    EXPECT_EQ(ec, pipe::make_error_code(pipe::PipeError::root_not_private)) << root;
    EXPECT_EQ(ec.message(), "pipe root is not a private folder of this user");
  }
  if (::geteuid() == 0) {
    // Made first by another user (uid 65534), private to that user.
    const auto foreign = base.dir + "/foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refused(foreign), pipe::make_error_code(pipe::PipeError::root_not_private));
  }
  ::setenv("QUILLORY_PIPE_ROOT", base.dir.c_str(), 1);
}

// Without XDG_RUNTIME_DIR, root's pipes live where only root can make a
// folder; and a server whose folder another user made first says what
// blocks it and where.
TEST(LocalSocket, RootFolderWithoutARuntimeFolderAndWhatBlocksABind) {
  const std::string xdg = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("QUILLORY_PIPE_ROOT");
  ::unsetenv("XDG_RUNTIME_DIR");
  struct stat run{};
  const bool run_root_only =
      ::lstat("/run", &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == 0 && (run.st_mode & 022) == 0;
  if (::getuid() == 0 && run_root_only) {
    EXPECT_EQ(pipe::root_dir(), "/run/quillory-pipes");
  } else {
    EXPECT_EQ(pipe::root_dir(), "/tmp/quillory-pipes-" + std::to_string(::getuid()));
  }
  ::setenv("XDG_RUNTIME_DIR", "/some/runtime", 1);
  EXPECT_EQ(pipe::root_dir(), "/some/runtime/quillory-pipes");
  if (xdg.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  }

  PipeRoot base;
  const auto file = base.dir + "/file";
  { std::ofstream(file) << "x"; }
  std::vector<std::string> taken{file};
  if (::geteuid() == 0) {
    // Made first by another user (uid 65534).
    const auto foreign = base.dir + "/foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    taken.push_back(foreign);
  }
  for (const auto& root : taken) {
    log::Capture logs;
    ::setenv("QUILLORY_PIPE_ROOT", root.c_str(), 1);
    Runtime rt(1);
    auto l = pipe::Listener::bind(rt.executor(), R"(\.\pipe	locked)");
    ASSERT_FALSE(l.has_value()) << root;
    EXPECT_EQ(l.error(), pipe::make_error_code(pipe::PipeError::root_taken));
    EXPECT_EQ(l.error().message(), "pipe folder belongs to another user or is not a folder (another user made it first)");
    const auto said = logs.messages("platform::pipe");
    ASSERT_EQ(said.size(), 1u) << root;
    EXPECT_TRUE(said[0].starts_with("pipe folder " + root + (root == file ? " is not a folder" : " belongs to another user (uid 65534)")))
        << said[0];
  }
  ::setenv("QUILLORY_PIPE_ROOT", base.dir.c_str(), 1);
}

// A server of another user at the pipe's path (it bound the name, then became
// uid 65534 before listening): the client learns who serves the socket from
// its peer credentials and closes it without sending a byte.
TEST(LocalSocket, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  PipeRoot root;
  const auto path = pipe::socket_path(R"(\\.\pipe\t\impostor)");
  const auto ready = root.dir + "-ready";
  const std::string script =
      "import os, signal, socket, sys\n"
      "signal.alarm(30)\n"
      "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])\n"
      "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
      "s.listen(8); open(sys.argv[2], 'w').close()\n"
      "c, _ = s.accept(); c.settimeout(10)\n"
      "n = 0\n"
      "try:\n"
      "    while True:\n"
      "        b = c.recv(4096)\n"
      "        if not b: break\n"
      "        n += len(b)\n"
      "except OSError:\n"
      "    n = -1\n"
      "print(n)\n";
  std::vector<std::string> argv{support::peer_python(), "-c", script, path, ready};
  auto [impostor, client] = block_on([&]() -> awaitable<std::tuple<std::expected<ProcessOutput, error_code>,
                                                                   error_code>> {
    auto client_side = [&]() -> awaitable<error_code> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(use_awaitable);
      }
      auto r = co_await pipe::connect(R"(\\.\pipe\t\impostor)");
      co_return r ? error_code() : r.error();
    };
    co_return co_await (run_process(argv) && client_side());
  }());
  fs::remove(ready);
  EXPECT_EQ(client, pipe::make_error_code(pipe::PipeError::untrusted_server));
  EXPECT_EQ(client.message(), "pipe server runs as another user");
  ASSERT_TRUE(impostor.has_value());
  EXPECT_EQ(impostor->exit_code, 0) << impostor->err;
  EXPECT_EQ(impostor->out, "0\n");  // connected, then closed with nothing sent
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
