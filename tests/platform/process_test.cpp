/*
 * Runs real programs through run_process and Child::spawn and checks what comes back: output, exit
 * code or signal, start errors, and that neither descriptors nor zombies stay behind. Most bodies
 * are coroutines that block_on drives to their end; they check with EXPECT_ because the plain
 * return inside ASSERT_ does not compile in a coroutine. The abandoned-child test drives an
 * io_context of its own, as it must go on after the Child is destroyed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "platform/runtime.h"

using namespace platform;

TEST(Process, CapturesOutputAndExitStatusWithoutAShell) {
  block_on([]() -> awaitable<void> {
    std::vector<std::string> sh = {"sh", "-c", "printf out; printf err >&2; exit 3"};
    auto r = co_await run_process(sh);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->exit_code, 3);
    // Arguments reach the program verbatim: no shell interprets them.
    std::vector<std::string> pf = {"printf", "%s|", "a b", "$HOME", "`x`"};
    // printf reuses its format for each further argument, so "%s|" with three arguments gives
    // three fields, each ended by a bar.
    auto e = co_await run_process(pf);
    EXPECT_EQ(e->out, "a b|$HOME|`x`|");
  }());
}

TEST(Process, MissingProgramIsAnError) {
  block_on([]() -> awaitable<void> {
    std::vector<std::string> a1 = {"/nonexistent/executor"};
    auto r = co_await run_process(a1);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value(), ENOENT);
    std::vector<std::string> a2 = {"no-such-program-anywhere"};
    auto p = co_await run_process(a2);
    EXPECT_FALSE(p.has_value());
  }());
}

TEST(Process, KilledChildReportsItsSignal) {
  block_on([]() -> awaitable<void> {
    std::vector<std::string> a3 = {"sleep", "30"};
    auto c = Child::spawn(co_await asio::this_coro::executor, a3);
    EXPECT_TRUE(c.has_value());
    (*c)->kill(SIGTERM);
    auto out = co_await (*c)->wait();
    EXPECT_EQ(out.signal, std::optional<int>(SIGTERM));
  }());
}

TEST(Process, ChildThatClosesItsOutputEarlyIsStillWaitedFor) {
  block_on([]() -> awaitable<void> {
    // The exec closes both outputs, so the pipes reach end of file about 0.3 s before the exit.
    // Taking end of file for the end of the child would miss status 4.
    std::vector<std::string> sh = {"sh", "-c", "printf early; exec >&- 2>&-; sleep 0.3; exit 4"};
    auto r = co_await run_process(sh);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "early");
    EXPECT_EQ(r->exit_code, 4);
  }());
}

TEST(Process, LeavesNoDescriptorsBehind) {
  auto count_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  // The iterator's own descriptor is in both counts and cancels out.
  const auto before = count_fds();
  block_on([]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      std::vector<std::string> sh = {"sh", "-c", "echo x; echo y >&2"};
      auto r = co_await run_process(sh);
      EXPECT_TRUE(r.has_value());
    }
    std::vector<std::string> missing = {"/nonexistent/executor"};
    auto refused = co_await run_process(missing);
    EXPECT_FALSE(refused.has_value());
  }());
  EXPECT_EQ(count_fds(), before);
}

// A child whose waiter gives up (its Child is destroyed while it still runs)
// is reaped once it ends instead of staying a zombie.
TEST(Process, AbandonedChildIsReapedWhenItEnds) {
  asio::io_context ctx;
  pid_t pid = -1;
  {
    std::vector<std::string> a = {"sleep", "0.2"};
    auto c = Child::spawn(ctx.get_executor(), a);
    ASSERT_TRUE(c.has_value());
    pid = (*c)->pid();
  }
  // A zombie still answers kill(pid, 0); a reaped child does not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    ctx.run_for(std::chrono::milliseconds(50));
    // run_for leaves the context stopped once it runs out of work, and without the restart the
    // next call would return at once.
    ctx.restart();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  // ESRCH means that the pid is gone; EPERM would mean that a process still has it.
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ExtraEnvironmentEntriesReplaceOurs) {
  ::setenv("QUILLORY_PROCESS_TEST_VAR", "ours", 1);
  block_on([]() -> awaitable<void> {
    ProcessOptions opts;
    opts.extra_env = {"QUILLORY_PROCESS_TEST_VAR=theirs"};
    std::vector<std::string> a = {"printenv", "QUILLORY_PROCESS_TEST_VAR"};
    auto r = co_await run_process(a, opts);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "theirs\n");
  }());
  ::unsetenv("QUILLORY_PROCESS_TEST_VAR");
}
