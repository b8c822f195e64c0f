#include <gtest/gtest.h>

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
