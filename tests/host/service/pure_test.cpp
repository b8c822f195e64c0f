// Pure helpers of the backend link: URLs, header check, join request text,
// status texts and how frames appear in the log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "host/frame_log.h"
#include "host/join.h"
#include "host/sync.h"
#include "support/growth.h"

namespace host = TarnWickV2::host;

TEST(BackendUrls, WebSocketUrlIsJoinedWithoutNormalising) {
  EXPECT_EQ(host::ws_url("wss://b.example"), "wss://b.example/api/host/ws");
  EXPECT_EQ(host::ws_url("wss://b.example/"), "wss://b.example//api/host/ws");
}

TEST(BackendUrls, HttpBaseFromEndpoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://b.example:8443/x", "https://b.example:8443/x"},
      {"ws://127.0.0.1:9/p", "http://127.0.0.1:9/p"},
      {"ws://", "http://"},
      {"https://b.example", "https://b.example"},
      {"WSS://b.example", "WSS://b.example"},
      {"Ws://b", "Ws://b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host::to_http_base_url(in), out) << in;
}

TEST(BearerHeader, RefusesControlBytesButNotTab) {
  EXPECT_EQ(host::bearer_header("abc").value(), "Bearer abc");
  EXPECT_EQ(host::bearer_header("").value(), "Bearer ");
  EXPECT_EQ(host::bearer_header("a\tb").value(), "Bearer a\tb");
  const std::vector<std::string> bad_tokens{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f", "\x1f"};
  for (const auto& bad : bad_tokens) {
    auto r = host::bearer_header(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().find(bad), std::string::npos) << "the token must not be echoed";
  }
}

TEST(JoinRequest, ExactText) {
  EXPECT_EQ(host::join_request_text(),
            R"({"type":"join_request","source":{"type":"","id":null},"target":{"type":"","id":null},)"
            R"("payload":{"JoinRequest":{"version":"0.1.0"}}})");
}

TEST(JoinSequenceError, Texts) {
  using K = host::JoinSequenceError::Kind;
  EXPECT_EQ((host::JoinSequenceError{K::Timeout, {}}.text()), "Join sequence timed out");
  EXPECT_EQ((host::JoinSequenceError{K::TransportError, "reset"}.text()), "Transport error: reset");
  EXPECT_EQ((host::JoinSequenceError{K::ServerClosed, {}}.text()), "Server closed connection");
  EXPECT_EQ((host::JoinSequenceError{K::InvalidResponse, {}}.text()), "Invalid join response");
}

TEST(FrameLog, CredentialsAreWithheld) {
  const std::string frame =
      R"({"type":"join_response","payload":{"turn_user":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","turn_pass":"s3cret"}})";
  const auto shown = host::frame_for_log(frame);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_EQ(shown.find("6f9619ff"), std::string::npos);
  EXPECT_NE(shown.find("join_response"), std::string::npos);
  // Keys spelled with escapes are still found.
  EXPECT_EQ(host::frame_for_log(R"({"payload":{"turn_\u0070ass":"s3cret"}})").find("s3cret"), std::string::npos);
  // Frames without credentials are shown as they came; non-JSON only by size.
  EXPECT_EQ(host::frame_for_log(R"({"type":"start_session"})"), R"({"type":"start_session"})");
  EXPECT_EQ(host::frame_for_log(R"({"turn_pass":"s3cret")"), "<21 bytes, not shown>");
  // A null credential is nothing to hide.
  EXPECT_EQ(host::frame_for_log(R"({"turn_user":null})"), R"({"turn_user":null})");
  // The array form of a join response's payload carries them by position.
  const auto positional = host::frame_for_log(
      R"({"type":"join_response","payload":["6f9619ff-8b86-d011-b42d-00cf4fc964ff","s3cret"]})");
  EXPECT_EQ(positional.find("s3cret"), std::string::npos) << positional;
  EXPECT_EQ(positional.find("6f9619ff"), std::string::npos) << positional;
  EXPECT_EQ(host::frame_for_log(R"({"type":"start_session","payload":["s1"]})"),
            R"({"type":"start_session","payload":["s1"]})");
  // Repeated keys: only the last value is shown, so an earlier one stays hidden.
  for (const char* f : {R"({"payload":{"turn_pass":"s3cret","turn_pass":null}})",
                        R"({"type":"join_response","payload":["u","s3cret"],"payload":null})"})
    EXPECT_EQ(host::frame_for_log(f).find("s3cret"), std::string::npos) << f;
}

// A frame of 100,000 distinct keys (about 1 MB) took 48 s when every key was
// looked up among those before it; it must cost about as much as parsing it,
// so eight times the keys cost about eight times as much.
TEST(FrameLog, ManyKeysCostLinearTime) {
  auto frame_of = [](std::size_t keys) {
    std::string frame = "{";
    for (std::size_t i = 0; i < keys; ++i) frame += fmt::format(R"("key{}":{},)", i, i);
    return frame + R"("turn_pass":"s3cret"})";
  };
  const double growth = support::eightfold_growth(
      2'000, frame_of, [](const std::string& frame) { (void)host::frame_for_log(frame); });
  EXPECT_LT(growth, support::kLinearGrowthLimit) << "16,000 keys cost " << growth << " times as much as 2,000";

  std::string frame = frame_of(16'000);
  const auto shown = host::frame_for_log(frame);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  EXPECT_NE(shown.find(R"("key15999":15999)"), std::string::npos);
  EXPECT_EQ(host::error_for_log(frame, "bad s3cret"), "bad ***");
  frame.replace(frame.rfind("turn_pass"), 9, "last_pass");
  EXPECT_EQ(host::frame_for_log(frame), frame);
}

TEST(FrameLog, ErrorTextsLoseCredentialValues) {
  const std::string frame = R"({"type":"join_response","payload":{"turn_user":"not-a-uuid","turn_pass":5}})";
  EXPECT_EQ(host::error_for_log(frame, "bad `not-a-uuid` and 5 at line 1 column 3"),
            "bad `***` and *** at line 1 column 3");
  EXPECT_EQ(host::error_for_log("{oops", "expected value"), "expected value");
  EXPECT_EQ(host::error_for_log(R"({"turn_pass":"s3cret)", "EOF while parsing s3cret").find("s3cret"),
            std::string::npos);
}
