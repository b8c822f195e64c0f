// The HTTPS POST transport against the fake backend over real TLS.
#include "platform/https.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_backend.h"
#include "tests/transport/transport_test_util.h"

namespace {

using namespace std::chrono_literals;
using quillory::test::FakeBackend;
using quillory::test::run_on;

class HttpsTest : public ::testing::Test {
 protected:
  std::string url(const std::string& base) { return base + "/api/host/active_sessions"; }
  platform::Result<platform::HttpResponse> post(std::string u, platform::TlsOptions tls,
                                                std::chrono::milliseconds timeout = 10s,
                                                std::string token = "Bearer tok-123") {
    return run_on(rt, platform::http_post(std::move(u), {{"Authorization", token}}, "", timeout, std::move(tls)));
  }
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

  fake.set_active_sessions(401, "no");
  auto denied = post(url(fake.http_base()), trusted());
  ASSERT_TRUE(denied.has_value()) << denied.error().message;
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(platform::http_status_text(denied->status), "401 Unauthorized");
  EXPECT_EQ(platform::http_status_text(599), "599 <unknown status code>");
}

TEST_F(HttpsTest, SlowHeadersFailTheRequestSlowBodyFailsTheBody) {
  // The limit leaves room for connect and handshake on a loaded or
  // instrumented run; the peer's 30 s delays keep the outcome clear.
  fake.set_active_sessions(200, "{}", /*header_delay=*/30);
  auto slow_headers = post(url(fake.http_base()), trusted(), 2s);
  ASSERT_FALSE(slow_headers.has_value());
  EXPECT_NE(slow_headers.error().message.find("timed out"), std::string::npos) << slow_headers.error().message;

  fake.set_active_sessions(200, "{}", 0, /*body_delay=*/30);
  auto slow_body = post(url(fake.http_base()), trusted(), 2s);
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
  EXPECT_TRUE(fake.next_event("http_request", 300ms).is_null());
}

TEST_F(HttpsTest, RefusesUntrustedPeersAndUnusableInput) {
  auto untrusted = post(url(fake.http_base()), {});
  ASSERT_FALSE(untrusted.has_value());
  auto wrong_host = post(url("https://localhost:" + std::to_string(fake.http_port())), trusted());
  ASSERT_FALSE(wrong_host.has_value());
  EXPECT_TRUE(fake.events("http_request").empty());

  auto bad_token = post(url(fake.http_base()), trusted(), 10s, "Bearer sec\r\nX-Injected: 1");
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error().message.find("sec"), std::string::npos) << bad_token.error().message;

  EXPECT_FALSE(post("ftp://127.0.0.1/x", trusted()).has_value());
  EXPECT_TRUE(fake.events("http_request").empty());
}

}  // namespace
