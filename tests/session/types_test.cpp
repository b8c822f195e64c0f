/*
 * Checks how session errors print, that a scope guard runs its callback exactly once, and how the
 * client registry tracks signals and disconnect reasons. The tests share no state. The registry
 * case is one sequence run as a coroutine: each step relies on the entries and reasons left by
 * earlier ones, so its steps cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include "platform/runtime.h"
#include "session/registry.h"
#include "session/types.h"

namespace TarnWickV2::session {
namespace {

TEST(SessionErrorDebug, PrintedForms) {
  EXPECT_EQ(SessionError::not_started().debug(), "NotStarted");
  EXPECT_EQ(SessionError::denied().debug(), "Denied");
  EXPECT_EQ(SessionError::client_not_found("a\"b").debug(), "ClientNotFound(\"a\\\"b\")");
  EXPECT_EQ(SessionError::other("Session loop closed before action was delivered").debug(),
            "Other(\"Session loop closed before action was delivered\")");
  EXPECT_EQ(SessionError::handshake("Handshake channel closed").debug(), "HandshakeError(\"Handshake channel closed\")");
  // The NUL is appended as a char because a literal holding it would be cut there when converted
  // to std::string.
  EXPECT_EQ(SessionError::other(std::string("t\tr\rn\nz") + '\0' + "\\").debug(),
            "Other(\"t\\tr\\rn\\nz\\0\\\\\")");
  // Control and invisible characters print as code points, so bytes E2 80 8B become 200b, while
  // the printable é stays as it is.
  EXPECT_EQ(SessionError::other("\x01 caf\xC3\xA9 \xE2\x80\x8B").debug(), "Other(\"\\u{1} caf\xC3\xA9 \\u{200b}\")");
}

TEST(OnDropGuard, RunsOnceOnEveryWayOut) {
  int runs = 0;
  {
    OnDrop g([&] { ++runs; });
    // Both guards die at the brace, yet the count reaches 1: the moved-from one must do nothing.
    OnDrop moved = std::move(g);
  }
  EXPECT_EQ(runs, 1);
  {
    OnDrop g([&] { ++runs; });
    g.dismiss();
  }
  EXPECT_EQ(runs, 1);

  // The owning task is destroyed before it finishes.
  {
    platform::asio::io_context ctx;
    auto task = [&]() -> platform::awaitable<void> {
      OnDrop g([&] { ++runs; });
      platform::asio::steady_timer t(co_await platform::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(platform::use_awaitable);
    };
    platform::asio::co_spawn(ctx, task(), platform::asio::detached);
    // Ten milliseconds start the coroutine and leave it suspended on the one-hour timer;
    // destroying ctx then destroys its frame, and the guard with it.
    ctx.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(runs, 2);
}

TEST(ClientRegistryTest, AddRemoveDisconnectCloseAll) {
  platform::block_on([]() -> platform::awaitable<void> {
    ClientRegistry reg;
    auto a = co_await reg.add("a");
    EXPECT_TRUE(a);
    EXPECT_FALSE(co_await reg.add("a"));  // already present, entry unchanged
    EXPECT_FALSE(a->fired());

    auto missing = co_await reg.disconnect("nobody", "x");
    EXPECT_EQ(missing.error(), SessionError::client_not_found("nobody"));

    EXPECT_TRUE(co_await reg.disconnect("a", "Disconnected by host"));
    EXPECT_TRUE(a->fired());
    auto reason = co_await reg.take_reason("a");
    EXPECT_EQ(reason, std::optional<std::string>("Disconnected by host"));
    EXPECT_EQ(co_await reg.take_reason("a"), std::nullopt);
    EXPECT_TRUE(co_await reg.contains("a"));

    auto b = co_await reg.add("b");
    co_await reg.close_all("Session ended");
    EXPECT_TRUE(b->fired());
    // Its first reason was already taken, so this one comes from close_all, which also covers
    // clients disconnected earlier.
    auto reason_a = co_await reg.take_reason("a");
    EXPECT_EQ(reason_a, std::optional<std::string>("Session ended"));
    auto reason_b = co_await reg.take_reason("b");
    EXPECT_EQ(reason_b, std::optional<std::string>("Session ended"));
    EXPECT_TRUE(co_await reg.contains("b"));  // entries stay until reported

    auto c = co_await reg.add("c");
    co_await reg.remove("c");
    EXPECT_FALSE(c->fired());  // released, not fired
    EXPECT_FALSE(co_await reg.contains("c"));
    EXPECT_TRUE(co_await reg.add("c"));
  }());
}

}  // namespace
}  // namespace TarnWickV2::session
