// The command loop over a scripted connection, a recording controller and a
// recording session table.
#include <gtest/gtest.h>

#include "fakes.h"
#include "fakes/recording_controller.h"
#include "host/commands.h"
#include "platform/log.h"

using namespace host_test;
using Call = fakes::RecordingController::Call;

namespace {

// What one run left behind, copied out once the loop has ended, so a test compares plain values
// while the capture, runtime and fakes are already gone.
struct LoopRun {
  platform::Result<void> outcome;
  std::vector<std::string> log;
  std::vector<Call> controller_calls;
  std::vector<std::string> table_calls;
  int closes = 0;
};

// Runs the loop over `script`; the script ends with the stream's end unless
// `fire_shutdown` is set, in which case the loop waits and the signal ends it.
LoopRun run_loop(std::vector<FakeWs::Step> script, bool fire_shutdown = false,
                 platform::Result<bool> reconnect = true, FakeSessions* table = nullptr) {
  // Created before the runtime, so the capture is in place for the loop's first record and
  // outlives the runtime's threads.
  platform::log::Capture capture;
  platform::Runtime rt(2);
  auto clock = std::make_shared<platform::ManualClock>();
  auto controller = std::make_shared<fakes::RecordingController>();
  controller->set_reconnect_answer(reconnect);
  FakeSessions own;
  // A caller's table can start with sessions running and can be inspected after the run; without
  // one the loop gets an empty table.
  FakeSessions& sessions = table ? *table : own;
  auto ws = std::make_shared<FakeWs>(clock, std::move(script));
  platform::CancelSignal shutdown;
  // The loop starts on the runtime's threads at once and holds references to these locals, so its
  // future has to be finished before this function returns.
  auto fut = run_on(rt, host::run_command_loop(*ws, shutdown, *controller, sessions));
  if (fire_shutdown) {
    // A future still pending after 200 ms shows that the loop is waiting. Were it to return by
    // itself, the check after fire() would pass without the signal having ended anything.
    EXPECT_EQ(fut.wait_for(200ms), std::future_status::timeout) << "the loop must wait for the signal";
    shutdown.fire();
  }
  EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto outcome = fut.get();
  return {outcome, capture.messages("TarnWickV2::host::service"), controller->calls(), sessions.calls(),
          ws->closes()};
}

}  // namespace

// Each case is one frame followed by the stream's end in a run of its own. The whole log and both
// call lists are compared for equality, so an extra record or call fails the case as much as a
// missing one.
TEST(CommandLoop, EachMessageTypeAndItsLogTexts) {
  struct Case {
    std::string frame;
    std::vector<std::string> log;  // after "Received text message: ..."
    std::vector<Call> calls;
    std::vector<std::string> table;
  };
  // The end of s9 meets an empty table: the table records "end s9" and answers not_started, which
  // the loop logs as NotStarted after its "ending" record. An invalid payload reaches neither the
  // table nor the controller, hence the empty lists.
  const std::vector<Case> cases = {
      {R"({"type":"start_session","payload":{"session_id":"s1"}})", {"Session s1 allowed"}, {}, {"list", "start s1"}},
      {R"({"type":"start_session"})", {"Invalid payload for StartSession"}, {}, {}},
      {R"({"type":"end_session","payload":{"session_id":"s9"}})",
       {"Session s9 ending", "Controller error in end_session: NotStarted"}, {}, {"end s9"}},
      {R"({"type":"end_session","payload":{}})", {"Invalid payload for EndSession"}, {}, {}},
      {R"({"type":"restart_host"})", {}, {{"restart_host", {"<none>"}}}, {}},
      {R"({"type":"restart_host","payload":{"reason":"r"}})", {}, {{"restart_host", {"r"}}}, {}},
      {R"({"type":"update_host"})", {}, {{"update_host", {}}}, {}},
      {R"({"type":"error","payload":{"code":"E1"}})", {"Server error (E1): None"}, {}, {}},
      {R"({"type":"error","payload":{"code":"E1","message":"m \"q\""}})",
       {R"(Server error (E1): Some("m \"q\""))"}, {}, {}},
      {R"({"type":"error"})", {"Invalid payload for Error"}, {}, {}},
      {R"({"type":"join_request","payload":{"version":"1"}})", {"Unexpected message type in main loop: JoinRequest"},
       {}, {}},
  };
  for (const auto& c : cases) {
    auto run = run_loop({{text(c.frame)}, {stream_end()}});
    std::vector<std::string> expected_log{"Received text message: " + c.frame};
    expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
    expected_log.push_back("WebSocket stream ended (server close)");
    EXPECT_EQ(run.log, expected_log) << c.frame;
    auto calls = c.calls;
    // The stream's end adds this call to each case, so the table above lists only what the frame
    // itself causes.
    calls.push_back({"on_disconnect", {"ServerClosed", ""}});
    EXPECT_EQ(run.controller_calls, calls) << c.frame;
    EXPECT_EQ(run.table_calls, c.table) << c.frame;
  }
}

// Each frame logs its receipt and then its failure: records 0 and 1 belong to the start, 2 and 3
// to the update, 4 and 5 to the broken text. That later frames are still logged shows the loop
// goes on. Text that does not parse is logged by size only, 8 bytes for "not json".
TEST(CommandLoop, FailuresOfCommandsAreLoggedAndSkipped) {
  FakeSessions table({"s1"});
  auto run = run_loop({{text(R"({"type":"start_session","payload":{"session_id":"s1"}})")},
                       {text(R"({"type":"update_host","payload":{"x":1}})")},
                       {text("not json")},
                       {stream_end()}},
                      false, true, &table);
  ASSERT_GE(run.log.size(), 6u);
  EXPECT_EQ(run.log[1], "Failed to start session: AlreadyRunning");
  EXPECT_TRUE(run.log[3].starts_with("Failed to parse message: UpdateHost payload is not supported")) << run.log[3];
  EXPECT_EQ(run.log[4], "Received text message: <8 bytes, not shown>");
  EXPECT_TRUE(run.log[5].starts_with("Failed to parse message: ")) << run.log[5];
}

// A backend that keeps sending start_session gets no more sessions running at
// once than one sync may start; a session already running still gets the
// table's own answer, and an end makes room again.
TEST(CommandLoop, SessionsRunningAtOnceAreCapped) {
  auto start = [](const std::string& id) {
    return FakeWs::Step{text(R"({"type":"start_session","payload":{"session_id":")" + id + R"("}})")};
  };
  std::vector<FakeWs::Step> script;
  // With a limit of 64 this sends s0 to s69: s0 to s63 fill the table, and s64 to s69 are the six
  // refusals counted below.
  for (std::size_t i = 0; i < host::MAX_RUNNING_SESSIONS + 6; ++i) script.push_back(start("s" + std::to_string(i)));
  script.push_back(start("s0"));
  // Ending s1 leaves 63 running, so "late" takes the last place and the table ends at 64 again.
  script.push_back({text(R"({"type":"end_session","payload":{"session_id":"s1"}})")});
  script.push_back(start("late"));
  script.push_back({stream_end()});
  FakeSessions table;
  auto run = run_loop(std::move(script), false, true, &table);

  EXPECT_EQ(table.running().size(), host::MAX_RUNNING_SESSIONS);
  EXPECT_TRUE(table.running().contains("late"));
  EXPECT_FALSE(table.running().contains("s64"));
  std::size_t refused = 0;
  for (const auto& m : run.log) {
    // The repeated s0 is answered with AlreadyRunning, whose record lacks this phrase, so it does
    // not add to the count.
    if (m.find("not started") == std::string::npos) continue;
    ++refused;
    EXPECT_TRUE(m.ends_with("not started: 64 sessions are running, the most this host runs at once")) << m;
  }
  EXPECT_EQ(refused, 6u);
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Failed to start session: AlreadyRunning"), run.log.end());
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Session late allowed"), run.log.end());
}

// Other frames are logged word for word, so a join response needs different treatment. Both a null
// and a string turn_user are tried, and the password is searched for in each record of the run.
TEST(CommandLoop, JoinResponseInTheLoopKeepsCredentialsOutOfTheLog) {
  auto run = run_loop({{text(R"({"type":"join_response","payload":{"turn_user":null,"turn_pass":"s3cret"}})")},
                       {text(R"({"type":"join_response","payload":{"turn_user":"zz","turn_pass":"s3cret"}})")},
                       {stream_end()}});
  for (const auto& m : run.log) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), "Unexpected message type in main loop: JoinResponse"),
            run.log.end());
}

// The close frame gets a record of its own, and the record of the stream's end still follows it.
TEST(CommandLoop, OtherFrames) {
  auto run = run_loop({{ws::Binary{"abc"}}, {ws::Ping{}}, {ws::Pong{}}, {ws::Close{}}, {stream_end()}});
  EXPECT_EQ(run.log, (std::vector<std::string>{"Received binary message: 3 bytes", "Received ping", "Received pong",
                                               "Received close frame from server - will attempt to reconnect",
                                               "WebSocket stream ended (server close)"}));
}

// The outcome tells the caller whether to try again: an error asks for a retry, success means the
// attempt is over for good.
TEST(CommandLoop, HowTheAttemptEnds) {
  // Shutdown: closing handshake, then success, and no on_disconnect.
  auto stop = run_loop({}, true);
  EXPECT_TRUE(stop.outcome.has_value());
  EXPECT_EQ(stop.closes, 1);
  EXPECT_EQ(stop.log, std::vector<std::string>{"Received cancel signal, closing connection"});
  EXPECT_TRUE(stop.controller_calls.empty());

  struct Case {
    Item end;
    // What the controller returns from on_disconnect: true asks for a reconnect, while false or an
    // error ends the attempts.
    platform::Result<bool> answer;
    std::optional<std::string> retry;  // the attempt's error, or success
  };
  // With true, a stream end becomes the error "Server closed" and a transport error keeps its own
  // text, "connection reset". With false or the failure "boom", both endings turn into success.
  const Case cases[] = {
      {stream_end(), true, "Server closed"},
      {stream_end(), false, std::nullopt},
      {stream_end(), platform::fail("boom"), std::nullopt},
      {ws_error("connection reset"), true, "connection reset"},
      {ws_error("connection reset"), false, std::nullopt},
      {ws_error("connection reset"), platform::fail("boom"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_loop({{c.end}}, false, c.answer);
    if (c.retry) {
      ASSERT_FALSE(run.outcome.has_value());
      EXPECT_EQ(run.outcome.error().text(), *c.retry);
    } else {
      EXPECT_TRUE(run.outcome.has_value());
    }
    // The closing handshake belongs to shutdown alone; a stream that has ended or failed is not
    // closed again.
    EXPECT_EQ(run.closes, 0);
    ASSERT_EQ(run.controller_calls.size(), 1u);
    if (std::holds_alternative<ws::End>(c.end)) {
      EXPECT_EQ(run.controller_calls[0], (Call{"on_disconnect", {"ServerClosed", ""}}));
    } else {
      EXPECT_EQ(run.log.at(0), "WebSocket error: connection reset");
      EXPECT_EQ(run.controller_calls[0], (Call{"on_disconnect", {"TransportError", "connection reset"}}));
    }
    // This asks whether the answer holds an error, not whether it is false: a plain false is a
    // valid answer and passes by here.
    if (!c.answer) {
      EXPECT_EQ(run.log.back(), "Error in on_disconnect callback: boom");
    }
  }
}
