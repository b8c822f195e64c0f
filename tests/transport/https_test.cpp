// The HTTPS POST transport against the fake backend over real TLS.
#include "platform/https.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/fakes/fake_backend.h"
#include "tests/transport/transport_test_util.h"

namespace {

using namespace std::chrono_literals;
using quillory::test::FakeBackend;
using quillory::test::run_on;

// Each test gets a fresh backend and its own two-thread runtime. Members go in reverse order, so
// the backend ends while the runtime is still up.
class HttpsTest : public ::testing::Test {
 protected:
  std::string url(const std::string& base) { return base + "/api/host/active_sessions"; }
  // Blocks the test thread until the coroutine is done on rt. The outer result tells whether a
  // status and headers came; the body inside it has a result of its own, so the two are checked
  // apart. The token goes into the header unchanged, which lets a test pass a malformed one.
  platform::Result<platform::HttpResponse> post(std::string u, platform::TlsOptions tls,
                                                std::chrono::milliseconds timeout = 10s,
                                                std::string token = "Bearer tok-123") {
    return run_on(rt, platform::http_post(std::move(u), {{"Authorization", token}}, "", timeout, std::move(tls),
                                                  platform::kMaxHttpReplyBody));
  }
  // Adds the fake's CA file. Tests that pass {} in its place expect the handshake to fail.
  platform::TlsOptions trusted() { return {fake.ca_file()}; }

  platform::Runtime rt{2};
  FakeBackend fake;
};

TEST_F(HttpsTest, PostsWithTokenAndReturnsStatusAndBody) {
  fake.set_active_sessions(200, R"({"count":0,"data":[]})");
  auto r = post(url(fake.http_base()), trusted());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body.has_value());
  EXPECT_EQ(*r->body, R"({"count":0,"data":[]})");
  auto req = fake.next_event("http_request");
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/api/host/active_sessions");
  EXPECT_EQ(req["authorization"], "Bearer tok-123");
  EXPECT_EQ(req["body"], "");

  // A refusal by the server is still an answer: the result has a value, and the caller must look
  // at the status to see the 401.
  fake.set_active_sessions(401, "no");
  auto denied = post(url(fake.http_base()), trusted());
  ASSERT_TRUE(denied.has_value()) << denied.error().message;
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(platform::http_status_text(denied->status), "401 Unauthorized");
  EXPECT_EQ(platform::http_status_text(599), "599 <unknown status code>");
}

// A reply body over the limit is not read on: the status stays, the body is
// a clear error. At the limit it is whole.
TEST_F(HttpsTest, BodyOverTheLimitIsAnError) {
  const std::string body(20'000, 'x');  // one control line of the fake: under 64 KiB
  fake.set_active_sessions(200, body);
  // One byte too many: 20,000 against a limit of 19,999. The outer result must still hold a value,
  // since the status came before the body grew too long.
  auto over = run_on(rt, platform::http_post(url(fake.http_base()), {}, "", 10s, trusted(), 19'999));
  ASSERT_TRUE(over.has_value()) << over.error().message;
  EXPECT_EQ(over->status, 200);
  ASSERT_FALSE(over->body.has_value());
  EXPECT_EQ(over->body.error().message, "response body exceeds 19999 bytes");
  auto at = run_on(rt, platform::http_post(url(fake.http_base()), {}, "", 10s, trusted(), 20'000));
  ASSERT_TRUE(at.has_value()) << at.error().message;
  ASSERT_TRUE(at->body.has_value()) << at->body.error().message;
  EXPECT_EQ(*at->body, body);
}

TEST_F(HttpsTest, SlowHeadersFailTheRequestSlowBodyFailsTheBody) {
  // The budget covers the connection and the TLS handshake too: it is scaled
  // by how long a whole prompt request takes on this machine (sanitizers slow
  // the handshake many times), and stays far below the backend's delays.
  fake.set_active_sessions(200, "{}");
  const auto t0 = std::chrono::steady_clock::now();
  // Also proves that the backend answers when it has no delay, so the timeouts below come from the
  // delays.
  ASSERT_TRUE(post(url(fake.http_base()), trusted()).has_value());
  const auto prompt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // A prompt request of 15 ms gives 150 ms, raised to 400 ms; one of 200 ms gives 2 s; from 1 s on
  // the budget stays at 10 s, well under the 60 s delays.
  const auto budget = std::clamp<std::chrono::milliseconds>(10 * prompt, 400ms, 10s);

  fake.set_active_sessions(200, "{}", /*header_delay=*/60);
  auto slow_headers = post(url(fake.http_base()), trusted(), budget);
  ASSERT_FALSE(slow_headers.has_value());
  EXPECT_NE(slow_headers.error().message.find("timed out"), std::string::npos) << slow_headers.error().message;

  // No header delay here, so the status arrives within the budget and is kept; the timeout moves
  // into the body's result.
  fake.set_active_sessions(200, "{}", 0, /*body_delay=*/60);
  auto slow_body = post(url(fake.http_base()), trusted(), budget);
  ASSERT_TRUE(slow_body.has_value()) << slow_body.error().message;
  EXPECT_EQ(slow_body->status, 200);
  ASSERT_FALSE(slow_body->body.has_value());
  EXPECT_NE(slow_body->body.error().message.find("timed out"), std::string::npos);
}

TEST_F(HttpsTest, RedirectIsNotFollowedSoTheTokenStaysHome) {
  fake.redirect_active_sessions("https://localhost:" + std::to_string(fake.http_port()) +
                                "/api/host/active_sessions");
  auto r = post(url(fake.http_base()), trusted());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  ASSERT_FALSE(fake.next_event("http_request").is_null());
  // The line above took the first request off the queue. A second one within 300 ms would mean
  // that the redirect was followed.
  EXPECT_TRUE(fake.next_event("http_request", 300ms).is_null());
}

TEST_F(HttpsTest, RefusesUntrustedPeersAndUnusableInput) {
  auto untrusted = post(url(fake.http_base()), {});
  ASSERT_FALSE(untrusted.has_value());
  // The CA is the right one here and the host name is wrong, so this fails on the name check
  // alone.
  auto wrong_host = post(url("https://localhost:" + std::to_string(fake.http_port())), trusted());
  ASSERT_FALSE(wrong_host.has_value());
  // Neither attempt got as far as an HTTP request, so the token was not sent to a peer that failed
  // the check.
  EXPECT_TRUE(fake.events("http_request").empty());

  // A line break in the value would start a header of its own, so the request must fail. The error
  // may end up in a log and must not quote the token.
  auto bad_token = post(url(fake.http_base()), trusted(), 10s, "Bearer sec\r\nX-Injected: 1");
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().message.find("sec"), std::string::npos) << bad_token.error().message;

  EXPECT_FALSE(post("ftp://127.0.0.1/x", trusted()).has_value());
  EXPECT_TRUE(fake.events("http_request").empty());
}

}  // namespace
