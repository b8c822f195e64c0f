// The join sequence over a scripted connection and a manual clock.
#include <gtest/gtest.h>

#include "fakes.h"
#include "host/join.h"
#include "platform/log.h"

using namespace host_test;
using K = host::JoinSequenceError::Kind;

namespace {

// Both credentials are present, and each has a text distinctive enough to be searched for in the
// log afterwards.
const std::string kAccept =
    R"({"type":"join_response","payload":{"turn_user":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","turn_pass":"s3cret"}})";

struct JoinRun {
  platform::Result<void, host::JoinSequenceError> result;
  std::vector<std::string> sent;
  std::vector<std::string> log;
};

// Runs the sequence; `advance` moves the manual clock in steps while it runs.
JoinRun run_join(std::vector<FakeWs::Step> script, std::vector<platform::Clock::duration> advance = {}) {
  // The capture exists before the runtime does, so it sees the sequence's records from the first
  // one on. As the earlier local it is also destroyed after the runtime.
  platform::log::Capture capture;
  platform::Runtime rt(2);
  auto clock = std::make_shared<platform::ManualClock>();
  auto ws = std::make_shared<FakeWs>(clock, std::move(script));
  auto fut = run_on(rt, host::run_join_sequence(*ws, *clock));
  // Without `advance` the loop is skipped and the clock stands still, so such a script must reach
  // its result without any time passing.
  for (auto d : advance) {
    // Time moves once both the join timer and the next scripted frame wait.
    EXPECT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(d);
  }
  // This limit runs in real time, apart from the manual clock that drives the join timer.
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto result = fut.get();
  return {result, ws->sent(), capture.messages("TarnWickV2::host::service")};
}

bool has(const std::vector<std::string>& log, const std::string& m) {
  return std::find(log.begin(), log.end(), m) != log.end();
}

}  // namespace

// One credential alone is enough: the first payload lacks `turn_pass`, the second `turn_user`. The
// run with both then checks that neither value reaches the log.
TEST(JoinSequence, AcceptsAResponseWithAnyTurnValue) {
  for (std::string payload : {R"({"turn_user":"6f9619ff-8b86-d011-b42d-00cf4fc964ff"})", R"({"turn_pass":"p"})"}) {
    auto run = run_join({{text(R"({"type":"join_response","payload":)" + payload + "}")}});
    EXPECT_TRUE(run.result.has_value()) << payload;
    EXPECT_TRUE(has(run.log, "Join accepted! Received TURN credentials"));
  }
  auto run = run_join({{text(kAccept)}});
  ASSERT_TRUE(run.result.has_value());
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(run.sent[0], host::join_request_text());
  EXPECT_EQ(run.log.front(), "Sending join request (version 0.1.0)");
  for (const auto& m : run.log) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    // Searching for the first eight characters also catches a shortened copy of the id.
    EXPECT_EQ(m.find("6f9619ff"), std::string::npos) << m;
  }
}

TEST(JoinSequence, Failures) {
  struct Case {
    const char* name;
    std::vector<FakeWs::Step> script;
    host::JoinSequenceError error;
    const char* log;  // a record that must be there, or ""
  };
  // Rows 1 and 2, counted from 0, are run again by index after the loop, so their positions
  // matter.
  const Case cases[] = {
      {"both null", {{text(R"({"type":"join_response","payload":{"turn_user":null,"turn_pass":null}})")}},
       {K::InvalidResponse, {}}, "Join response received but no TURN credentials provided"},
      {"no payload", {{text(R"({"type":"join_response"})")}}, {K::InvalidResponse, {}}, ""},
      {"not json", {{text("{nope")}}, {K::InvalidResponse, {}}, ""},
      {"close frame", {{ws::Close{}}}, {K::ServerClosed, {}}, "Server closed connection during join"},
      {"stream end", {{stream_end()}}, {K::ServerClosed, {}}, ""},
      {"transport error", {{ws_error("connection reset")}}, {K::TransportError, "connection reset"}, ""},
  };
  for (const auto& c : cases) {
    auto run = run_join(c.script);
    ASSERT_FALSE(run.result.has_value()) << c.name;
    EXPECT_EQ(run.result.error(), c.error) << c.name;
    // An empty `log` starts with its terminator, so such a row makes no claim about the records.
    if (*c.log) {
      EXPECT_TRUE(has(run.log, c.log)) << c.name;
    }
  }
  // The no-payload refusal carries no warning; bad JSON is logged as such.
  EXPECT_FALSE(has(run_join(cases[1].script).log, "Join response received but no TURN credentials provided"));
  auto bad = run_join(cases[2].script).log;
  EXPECT_TRUE(std::any_of(bad.begin(), bad.end(), [](auto& m) { return m.starts_with("Failed to parse message: "); }));
}

// The script is empty because the failure comes from sending the request, before any answer is
// read.
TEST(JoinSequence, SendFailureIsATransportError) {
  platform::Runtime rt(1);
  auto clock = std::make_shared<platform::ManualClock>();
  FakeWs ws(clock, {});
  ws.fail_sends("broken pipe");
  // `get()` blocks until the sequence has ended, so `ws`, passed by reference, outlives its use.
  auto r = run_on(rt, host::run_join_sequence(ws, *clock)).get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Transport error: broken pipe");
}

// In the first run the frames take 3 + 3 + 3 = 9 s and the acceptance has no delay, so it arrives
// 1 s before the 10 s limit.
TEST(JoinSequence, IgnoredFramesDoNotExtendTheDeadline) {
  // Pings, binary frames and other messages for 9 s, then the response: joined.
  auto ok = run_join({{ws::Ping{}, 3s},
                      {ws::Binary{"abc"}, 3s},
                      {text(R"({"type":"start_session","payload":{"session_id":"s1"}})"), 3s},
                      {text(kAccept)}},
                     {3s, 3s, 3s});
  EXPECT_TRUE(ok.result.has_value());
  EXPECT_TRUE(has(ok.log, "Received unexpected message type during join: StartSession"));
  EXPECT_TRUE(has(ok.log, "Received non-text message during join, ignoring"));

  // A ping at 6 s does not restart the 10 s: the answer at 11 s is too late.
  auto late = run_join({{ws::Ping{}, 6s}, {text(kAccept), 5s}}, {6s, 4s});
  // The clock moved 6 + 4 = 10 s, so the join timer is due while the answer still has 1 s to wait.
  // Had the ping restarted the timer, it would be due at 16 s.
  ASSERT_FALSE(late.result.has_value());
  EXPECT_EQ(late.result.error().text(), "Join sequence timed out");
}
