// The host service handle and its connection task, over fakes and a manual
// clock: the attempt schedule, the states reported, shutdown and the token.
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "fakes/recording_controller.h"
#include "host/join.h"
#include "host/service.h"
#include "platform/log.h"
#include "support/eventually.h"

using namespace host_test;
using Call = fakes::RecordingController::Call;

namespace {

// One credential is enough to be accepted. Its value is searched for in the log records of a full
// run.
const std::string kAccept = R"({"type":"join_response","payload":{"turn_pass":"s3cret"}})";

using support::eventually;

// Each test gets its own fakes and clock. The fixture keeps shared pointers to them, so a test can
// script them before `start()` and inspect them while the task runs or after it has ended.
struct Fixture : ::testing::Test {
  // Declared first, the capture is built before the runtime and destroyed after it, so records
  // from the task's last steps still find it.
  platform::log::Capture capture;
  platform::Runtime rt{2};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<fakes::RecordingController> controller = std::make_shared<fakes::RecordingController>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  host::HostServiceConfig config;

  Fixture() { config.endpoint = "wss://backend.test"; }

  // Changes to `config` have to be made before this call, which hands it to the service. The
  // returned handle owns the task's lifetime: dropping it ends the task.
  host::HostService start() {
    host::HostServiceSeams seams;
    seams.clock = clock;
    seams.ws = connector;
    seams.http = http;
    // The factory ignores its arguments and returns the fixture's table, so the sessions the
    // service starts can be seen from the test.
    seams.make_sessions = [s = sessions](auto, auto, const auto&) { return s; };
    auto svc = host::HostService::start(rt.executor(), nullptr, controller, config, std::move(seams));
    EXPECT_TRUE(svc.has_value());
    return std::move(*svc);
  }
  // Reduces the recorded controller calls to the reported states, in order, so a test can compare
  // the whole sequence at once.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& c : controller->calls("on_connection_state_changed")) out.push_back(c.args.at(0));
    return out;
  }
  std::size_t count(const std::string& m) const {
    auto log = capture.messages("TarnWickV2::host::service");
    return std::count(log.begin(), log.end(), m);
  }
  // Waits for the task's pause, checks it is the 5 s one and lets it run out.
  void run_out_pause() {
    // The ASSERT macros return from the function they stand in, so this helper must return void,
    // and a failure here leaves the helper but not the calling test.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_EQ(clock->sleeps().back(), host::RECONNECT_DELAY);
    clock->advance(host::RECONNECT_DELAY);
  }
};

}  // namespace

TEST_F(Fixture, FailedAttemptsRepeatEvery5sWithoutStateReports) {
  auto svc = start();  // every connect is refused
  // The attempt happens on the runtime's threads, so the test polls for it before reading the
  // recorded call.
  ASSERT_TRUE(eventually([&] { return connector->calls().size() == 1; }));
  EXPECT_EQ(connector->calls()[0].first, "wss://backend.test/api/host/ws");
  EXPECT_EQ(connector->calls()[0].second, (platform::HttpHeaders{{"Authorization", "Bearer test-token"}}));
  run_out_pause();
  ASSERT_TRUE(eventually([&] { return connector->calls().size() == 2; }));
  run_out_pause();
  ASSERT_TRUE(eventually([&] { return connector->calls().size() == 3; }));
  // Three refused attempts add no state: "Connected" and "Disconnected" are not reported for a
  // connection that was never made.
  EXPECT_EQ(states(), std::vector<std::string>{"Initializing"});
  // The third pause may already have begun.
  for (auto d : clock->sleeps()) EXPECT_EQ(d, host::RECONNECT_DELAY);
}

TEST_F(Fixture, DroppingTheHandleDuringThePauseEndsWithoutAnotherAttempt) {
  {
    // The handle lives until the end of this inner block, and its destruction there is the event
    // under test.
    auto svc = start();
    ASSERT_TRUE(eventually([&] { return connector->calls().size() == 1; }));
    // Waiting for the sleeper makes sure that the drop falls into the pause and not into the
    // connection attempt before it.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // A later attempt would join: the backend is ready for it.
    connector->push(std::make_shared<FakeWs>(clock, std::vector<FakeWs::Step>{{text(kAccept)}}));
  }
  // The clock is never advanced here, so the second report shows that the drop itself interrupts
  // the pause.
  ASSERT_TRUE(controller->wait_for("on_connection_state_changed", 2));
  EXPECT_EQ(states(), (std::vector<std::string>{"Initializing", "Disconnected"}));
  EXPECT_EQ(connector->calls().size(), 1u);
  EXPECT_EQ(count("Connection task cancelled"), 1u);
  EXPECT_TRUE(sessions->calls().empty());
}

TEST_F(Fixture, TokenFailureAsksOnDisconnectAndRetries) {
  controller->set_auth_token(platform::fail("no stored token"));
  // The answer has no effect because no connection was lost. After a joined connection ends, the
  // same answer does stop the task.
  controller->set_reconnect_answer(false);  // does not stop the task
  auto svc = start();
  ASSERT_TRUE(controller->wait_for("on_disconnect", 1));
  run_out_pause();
  ASSERT_TRUE(controller->wait_for("on_disconnect", 2));
  // Without a token no connection is attempted, yet the pause between attempts is the same as
  // after a refused one.
  EXPECT_TRUE(connector->calls().empty());
  EXPECT_EQ(count("Failed to get auth token: no stored token"), 2u);
  for (auto& c : controller->calls("on_disconnect")) EXPECT_EQ(c, (Call{"on_disconnect", {"AuthenticationFailed", ""}}));
  EXPECT_EQ(states(), std::vector<std::string>{"Initializing"});
}

TEST_F(Fixture, TokenUnfitForAHeaderFailsBeforeConnecting) {
  // A line break inside the token could begin a further header line, so the token is refused
  // before the connector is called.
  controller->set_auth_token(std::string("tok\nInjected: x"));
  auto svc = start();
  ASSERT_TRUE(controller->wait_for("get_auth_token", 1));
  run_out_pause();
  ASSERT_TRUE(controller->wait_for("get_auth_token", 2));
  EXPECT_TRUE(connector->calls().empty());
  // Unlike a failure to get the token, an unfit one is not reported through `on_disconnect`. The
  // second request for a token shows that the task still tries again.
  EXPECT_TRUE(controller->calls("on_disconnect").empty());
}

TEST_F(Fixture, JoinSyncCommandsAndShutdown) {
  auto ws = std::make_shared<FakeWs>(
      clock, std::vector<FakeWs::Step>{{text(kAccept)}, {text(R"({"type":"start_session","payload":{"session_id":"s7"}})")}});
  connector->push(ws);
  http->set({200, std::string(R"({"count":1,"data":[{"id":"s1","device_id":"d","owner_id":"o","started_at":"t"}]})")});
  auto svc = start();
  ASSERT_TRUE(eventually([&] { return sessions->running().size() == 2; }));
  // The first three calls are the sync: list, start the missing s1, list again for the closing
  // count. The last two come from the `start_session` frame, so commands are handled after the
  // sync.
  EXPECT_EQ(sessions->calls(), (std::vector<std::string>{"list", "start s1", "list", "list", "start s7"}));
  ASSERT_EQ(http->calls().size(), 1u);
  EXPECT_EQ(http->calls()[0].url, "https://backend.test/api/host/active_sessions");
  EXPECT_EQ(ws->sent(), std::vector<std::string>{host::join_request_text()});

  // Stopping twice is allowed. Each call writes its own log record, but the connection is closed
  // once and "Disconnected" is reported once.
  svc.stop();
  svc.stop();
  ASSERT_TRUE(controller->wait_for("on_connection_state_changed", 3));
  EXPECT_EQ(states(), (std::vector<std::string>{"Initializing", "Connected", "Disconnected"}));
  EXPECT_EQ(ws->closes(), 1);
  EXPECT_EQ(count("Stopping host service"), 2u);
  EXPECT_EQ(count("Received cancel signal, closing connection"), 1u);
  // The join timer is the one sleep recorded, so a stop during a live connection leads to no
  // reconnect pause.
  EXPECT_EQ(clock->sleeps(), std::vector<platform::Clock::duration>{host::JOIN_TIMEOUT});
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST_F(Fixture, ControllerDecliningAReconnectEndsTheTask) {
  // The stream ends right after the join, so the loss is that of an established connection, and
  // here the controller's answer decides whether to go on.
  connector->push(std::make_shared<FakeWs>(clock, std::vector<FakeWs::Step>{{text(kAccept)}, {stream_end()}}));
  controller->set_reconnect_answer(false);
  auto svc = start();
  ASSERT_TRUE(controller->wait_for("on_connection_state_changed", 3));
  EXPECT_EQ(states(), (std::vector<std::string>{"Initializing", "Connected", "Disconnected"}));
  EXPECT_EQ(connector->calls().size(), 1u);
  svc.stop();  // the task has ended: only the log record
  EXPECT_EQ(count("Stopping host service"), 1u);
  // A stray report would come from another thread, so the test allows it a short real time to
  // appear before counting again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(states().size(), 3u);
}

TEST_F(Fixture, HttpEndpointIsUsedAsItIs) {
  config.endpoint = "ws://plain.test";
  config.http_endpoint = "https://api.test";
  connector->push(std::make_shared<FakeWs>(clock, std::vector<FakeWs::Step>{{text(kAccept)}}));
  auto svc = start();
  ASSERT_TRUE(eventually([&] { return http->calls().size() == 1; }));
  EXPECT_EQ(http->calls()[0].url, "https://api.test/api/host/active_sessions");
}

TEST(HostServiceConfig, Defaults) {
  host::HostServiceConfig c;
  EXPECT_EQ(c.endpoint, host::kDefaultBackendEndpoint);
  EXPECT_TRUE(host::is_secure_websocket_origin(c.endpoint));
  EXPECT_FALSE(c.http_endpoint.has_value());
  EXPECT_EQ(c.session_bin_path, "TarnWick.exe");
  EXPECT_TRUE(c.session_bin_args.empty());
  // With the escapes resolved this is `\\.\pipe\tarnwick\sessions\`. The trailing backslash lets a
  // name be appended directly.
  EXPECT_EQ(c.session_pipe_prefix, "\\\\.\\pipe\\tarnwick\\sessions\\");
  EXPECT_FALSE(c.session_endpoint_template.has_value());
  EXPECT_EQ(c.executor_mode, host::ExecutionMode::Normal);
  EXPECT_TRUE(c.verify_client);
}

TEST(HostServiceConfig, DefaultEndpointFormIsAnOrigin) {
  const std::pair<std::string_view, bool> cases[] = {
      {"wss://b.example", true},   {"wss://b.example:8443", true}, {"wss://", false},
      {"ws://b.example", false},   {"wss://b.example/", false},    {"wss://b.example/api", false},
      {"https://b.example", false}, {"wss://u@b.example", false},  {"WSS://b.example", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(host::is_secure_websocket_origin(text), ok) << text;
}
