// The WebSocket transport against the fake backend over real TLS.
#include "platform/websocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "tests/fakes/fake_backend.h"
#include "tests/transport/transport_test_util.h"

namespace {

using namespace std::chrono_literals;
using platform::WebSocketConnection;
using platform::WebSocketItem;
using quillory::test::FakeBackend;
using quillory::test::run_on;
using quillory::test::run_on_strand;
using ConnResult = platform::Result<std::unique_ptr<WebSocketConnection>>;

// The connections are locals of the tests, so they are destroyed before the backend and the
// runtime they use, which are members here.
class WebSocketTest : public ::testing::Test {
 protected:
  std::string url(const std::string& base) { return base + "/api/host/ws"; }

  // Returns a result that holds a unique_ptr, so tests write **c for the connection: the first
  // star opens the result, the second follows the pointer. The message limit is fixed here; a test
  // of the limit calls connect_websocket itself.
  ConnResult connect(std::string u, platform::TlsOptions tls, platform::WebSocketTimeouts t = {},
                     platform::HttpHeaders headers = {{"Authorization", "Bearer tok-123"}}) {
    return run_on(rt, platform::connect_websocket(std::move(u), std::move(headers), std::move(tls), t,
                                                  platform::kMaxWebSocketMessage));
  }
  platform::TlsOptions trusted() { return {fake.ca_file()}; }
  // Blocks until an item arrives and adds no time limit of its own, so a test must first make the
  // server send, close or drop something.
  WebSocketItem next(WebSocketConnection& c) { return run_on(rt, c.receive()); }

  platform::Runtime rt{2};
  FakeBackend fake;
};

TEST_F(WebSocketTest, ExchangesFramesWithTrustedServer) {
  auto c = connect(url(fake.ws_base()), trusted());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  auto open = fake.next_event("ws_open");
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open["path"], "/api/host/ws");
  EXPECT_EQ(open["authorization"], "Bearer tok-123");
  // The only header the host adds is Authorization.
  EXPECT_FALSE(open["headers"].contains("User-Agent"));

  // One text message each way, then a binary one and a ping. Each kind arrives as its own
  // alternative of WebSocketItem, in the order the server sent them.
  auto sent = run_on(rt, (*c)->send_text("{\"hello\":1}"));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(fake.next_event("ws_text")["text"], "{\"hello\":1}");

  fake.send_text("from server");
  auto item = next(**c);
  ASSERT_TRUE(std::holds_alternative<platform::ws::Text>(item));
  EXPECT_EQ(std::get<platform::ws::Text>(item).data, "from server");

  fake.send_binary(3);
  item = next(**c);
  ASSERT_TRUE(std::holds_alternative<platform::ws::Binary>(item));
  EXPECT_EQ(std::get<platform::ws::Binary>(item).data.size(), 3u);

  fake.ping();
  // A ping is handed to the receiver as an item, so a caller that waits for text has to expect
  // others in between.
  EXPECT_TRUE(std::holds_alternative<platform::ws::Ping>(next(**c)));

  // The server's closing handshake: a close frame, then the end, for good.
  fake.close();
  EXPECT_TRUE(std::holds_alternative<platform::ws::Close>(next(**c)));
  EXPECT_TRUE(std::holds_alternative<platform::ws::End>(next(**c)));
  EXPECT_TRUE(std::holds_alternative<platform::ws::End>(next(**c)));
  // 1000 is the protocol's code for a normal closure.
  EXPECT_EQ(fake.next_event("ws_closed")["code"], 1000);
}

// The variable belongs to the whole process. It is removed before the result is checked, so that a
// failure here can't make the tests that expect an untrusted certificate pass the handshake.
TEST_F(WebSocketTest, ExtraCaFromEnvironment) {
  ::setenv("QUILLORY_EXTRA_CA_FILE", fake.ca_file().c_str(), 1);
  // With empty options, the CA file named by the environment is what makes this certificate
  // acceptable; the same call without the variable is refused in the next test.
  auto c = connect(url(fake.ws_base()), {});
  ::unsetenv("QUILLORY_EXTRA_CA_FILE");
  EXPECT_TRUE(c.has_value()) << c.error().message;
}

TEST_F(WebSocketTest, RefusesUntrustedCertificateAndWrongHostName) {
  auto untrusted = connect(url(fake.ws_base()), {});
  ASSERT_FALSE(untrusted.has_value());
  // The reason must survive into the message, so that a certificate problem can be told from a
  // server that is down.
  EXPECT_NE(untrusted.error().message.find("certificate verify failed"), std::string::npos)
      << untrusted.error().message;

  // The certificate names 127.0.0.1 only.
  auto wrong_host = connect(url("wss://localhost:" + std::to_string(fake.ws_port())), trusted());
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_NE(wrong_host.error().message.find("TLS handshake failed"), std::string::npos)
      << wrong_host.error().message;
  // Both attempts ended in TLS, before the WebSocket handshake and its Authorization header could
  // reach the server.
  EXPECT_TRUE(fake.events("ws_open").empty());
}

TEST_F(WebSocketTest, OpeningAgainstSilentServerIsBounded) {
  // The open bound covers the whole opening: the same 300 ms has to end the wait for TLS in the
  // first case and the wait for the upgrade in the second.
  platform::WebSocketTimeouts t{.open = 300ms, .close = 300ms};
  // Silent before TLS.
  auto tcp_only = connect(url("wss://127.0.0.1:" + std::to_string(fake.silent_port())), trusted(), t);
  ASSERT_FALSE(tcp_only.has_value());
  EXPECT_NE(tcp_only.error().message.find("timed out"), std::string::npos) << tcp_only.error().message;
  // Silent after TLS, before the handshake's answer.
  fake.set_open_delay(30);
  auto no_upgrade = connect(url(fake.ws_base()), trusted(), t);
  ASSERT_FALSE(no_upgrade.has_value());
  EXPECT_NE(no_upgrade.error().message.find("timed out"), std::string::npos) << no_upgrade.error().message;
}

TEST_F(WebSocketTest, RefusedHandshakeAndUnusableInput) {
  fake.reject_open(401);
  auto refused = connect(url(fake.ws_base()), trusted());
  ASSERT_FALSE(refused.has_value());
  // Unlike a POST, where a 401 is a value with a status, a refused upgrade leaves no connection to
  // return, so the status goes into the error text.
  EXPECT_EQ(refused.error().message, "HTTP error: 401 Unauthorized");

  // A line break makes the header value unusable. The part before it is looked for in the error,
  // which must not give the token away.
  auto bad_token = connect(url(fake.ws_base()), trusted(), {}, {{"Authorization", "Bearer sec\nret"}});
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().message.find("sec"), std::string::npos) << bad_token.error().message;

  // The scheme must be a WebSocket one: an https URL is refused, not converted.
  EXPECT_FALSE(connect("https://127.0.0.1/api/host/ws", trusted()).has_value());
}

TEST_F(WebSocketTest, HostClosesWithHandshakeAndBoundedWait) {
  platform::WebSocketTimeouts t{.open = 5s, .close = 300ms};
  auto c = connect(url(fake.ws_base()), trusted(), t);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  // The server answers the close frame, so the handshake completes and close() reports success.
  auto closed = run_on(rt, (*c)->close());
  EXPECT_TRUE(closed.has_value()) << closed.error().message;
  // A close frame without a status code.
  EXPECT_EQ(fake.next_event("ws_closed")["code"], 1005);

  // A server that never answers the close frame: the handshake's own bound
  // ends it (here the caller waits for all of it).
  platform::WebSocketTimeouts patient{.open = 5s, .close = 300ms, .close_flush = 60s};
  // The caller's wait of 60 s outlasts the handshake's 300 ms, so the handshake's timeout is what
  // close() returns. With the two the other way round, close() returns success early, as the next
  // test shows.
  auto c2 = connect(url(fake.ws_base()), trusted(), patient);
  ASSERT_TRUE(c2.has_value()) << c2.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  // Frozen after the connection is open; earlier, the opening itself would get no answer.
  fake.freeze();
  auto timed_out = run_on(rt, (*c2)->close());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "WebSocket close timed out");
}

// The caller of close() waits only for the close frame to go out: a silent
// server's answer is awaited in the background, even after the connection is
// dropped, and the frame reaches the server.
TEST_F(WebSocketTest, CloseDoesNotWaitForASilentServer) {
  // The handshake may take 60 s, but the caller waits 50 ms at most for the frame to go out.
  platform::WebSocketTimeouts t{.open = 5s, .close = 60s, .close_flush = 50ms};
  auto c = connect(url(fake.ws_base()), trusted(), t);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  fake.freeze();
  // Spawned by hand, since run_on would block without a limit. The 30 s leave room for a slow
  // machine and are still half of the 60 s that a wait for the server's answer would take.
  auto closing = boost::asio::co_spawn(rt.executor(), (*c)->close(), boost::asio::use_future);
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready) << "close() waited for the server's answer";
  EXPECT_TRUE(closing.get().has_value());
  // Destroys the connection, not the result around it. This has to come after closing.get(), as
  // the close() coroutine was started on that object.
  c->reset();
  // The server reads again: it sees the close frame (no status code), and the
  // background handshake completes.
  fake.thaw();
  EXPECT_EQ(fake.next_event("ws_closed")["code"], 1005);
}

// A message over the limit ends the connection with a clear error; the ones
// before it arrive whole.
TEST_F(WebSocketTest, MessageOverTheLimitIsAConnectionError) {
  // Calls the transport directly to set a limit of 1000 bytes in place of the fixture's.
  auto c = run_on(rt, platform::connect_websocket(url(fake.ws_base()), {}, trusted(), {}, 1000));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  // Exactly at the limit, then one byte over: the first must be delivered whole even though the
  // second is already on its way.
  fake.send_text(std::string(1000, 'a'));
  fake.send_text(std::string(1001, 'b'));
  auto first = next(**c);
  ASSERT_TRUE(std::holds_alternative<platform::ws::Text>(first));
  EXPECT_EQ(std::get<platform::ws::Text>(first).data.size(), 1000u);
  auto item = next(**c);
  ASSERT_TRUE(std::holds_alternative<platform::ws::Error>(item));
  EXPECT_EQ(std::get<platform::ws::Error>(item).message, "message from the server exceeds 1000 bytes");
  // The error is reported once; after it the connection is over and further calls give the end.
  EXPECT_TRUE(std::holds_alternative<platform::ws::End>(next(**c)));
}

// No close frame comes before the loss, so the receiver gets an error where an orderly close gives
// a Close item. The end follows in both cases.
TEST_F(WebSocketTest, DroppedConnectionIsAnErrorThenEnd) {
  auto c = connect(url(fake.ws_base()), trusted());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  fake.drop();
  auto item = next(**c);
  ASSERT_TRUE(std::holds_alternative<platform::ws::Error>(item));
  EXPECT_FALSE(std::get<platform::ws::Error>(item).message.empty());
  EXPECT_TRUE(std::holds_alternative<platform::ws::End>(next(**c)));
}

// Receiving raced against a short timer, over and over, loses no frame.
TEST_F(WebSocketTest, ReceiveRacedWithTimerLosesNothing) {
  auto c = connect(url(fake.ws_base()), trusted());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_FALSE(fake.next_event("ws_open").is_null());
  // A plain pointer is enough: c owns the connection, and run_on_strand returns after the
  // coroutine is done with it.
  auto* conn = c->get();
  std::thread sender([&] {
    for (int i = 0; i < 20; ++i) fake.send_text("m" + std::to_string(i));
  });
  // On a strand, as the connection task's races run.
  auto strand = boost::asio::make_strand(rt.executor());
  // The pointer is passed as a parameter because parameters are copied into the coroutine's frame,
  // while a capture would stay in the lambda object.
  auto got = run_on_strand(strand, [](WebSocketConnection* conn) -> platform::awaitable<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> texts;
    auto ex = co_await boost::asio::this_coro::executor;
    // The spin limit turns a lost frame into a count below 20 and a failed check, where an open
    // loop would wait forever.
    for (int spins = 0; texts.size() < 20 && spins < 10000; ++spins) {
      boost::asio::steady_timer timer(ex, 1ms);
      // Whichever side finishes first cancels the other. When the timer wins, a receive is
      // cancelled halfway, and a frame it had partly read must still come out of a later call.
      auto r = co_await (conn->receive() || timer.async_wait(platform::use_awaitable));
      // Asio widens the item variant with the timer's monostate.
      if (auto* t = std::get_if<platform::ws::Text>(&r)) texts.push_back(t->data);
    }
    co_return texts;
  }(conn));
  // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the process.
  sender.join();
  ASSERT_EQ(got.size(), 20u);
  // Comparing by position catches a repeated or reordered frame as well as a lost one.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
}

// Stands outside the fixture because the fixture's backend speaks TLS. No headers or TLS options
// are given, so the URL from ws_base() decides that the connection is plain.
TEST(WebSocketPlain, WorksWithoutTls) {
  platform::Runtime rt{2};
  FakeBackend fake({.tls = false});
  auto c = run_on(rt, platform::connect_websocket(fake.ws_base() + "/api/host/ws", {}, {}, {},
                                                    platform::kMaxWebSocketMessage));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  fake.send_text("plain");
  auto item = run_on(rt, (*c)->receive());
  ASSERT_TRUE(std::holds_alternative<platform::ws::Text>(item));
}

}  // namespace
