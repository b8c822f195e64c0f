// End to end: start_service, the join with the backend, the backend's
// start_session, the session program started through the executor and
// identifying itself, then remote clients asking to join: each is shown
// pending and decided by accept_client, reject_client or the 5 s time-out,
// and the session program hears the outcome. Fake backend (TLS), fake
// executor and fake session program run as real processes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/log.h"
#include "tests/e2e/joining_world.h"
#include "tests/service/manager/manager_fixture.h"

namespace manager_test {
namespace {

constexpr const char* kSession = "6f1c7f2e-7d2a-4a53-9a0c-1d2e3f405060";

class JoiningClientTest : public ManagerTest {
 protected:
  void SetUp() override {
    world.emplace();
    ManagerTest::SetUp();
    world->prepare(*app);
  }
  void TearDown() override {
    if (world) world->backend.reset();
    if (app) run(svc::stop_service(app));
    world.reset();
  }

  void write_host_config(const std::string& extra = "") { world->write_host_config(extra); }
  void start_session(const std::string& id) { world->start_session(id); }
  // Starts the host service and waits until it has joined the backend.
  void start_and_join() {
    ASSERT_EQ(run(svc::start_service(app)).value(), true);
    ASSERT_TRUE(app->wait_for("service_running", 1, 30s));
    EXPECT_EQ(app->payloads("service_running").at(0), true);
    EXPECT_EQ(backend().next_event("ws_open")["authorization"], "Bearer api-token");
  }
  quillory::test::FakeBackend& backend() { return *world->backend; }
  void tell_session(const nlohmann::json& command) { world->tell_session(command); }
  nlohmann::json session_event(const std::string& name,
                               const std::function<bool(const nlohmann::json&)>& pred = {}) {
    return world->session_event(name, pred);
  }
  // Waits until the published status satisfies `pred`.
  bool status_until(const std::function<bool(const nlohmann::json&)>& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred(current_status())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool pending(const nlohmann::json& s, const std::string& id) {
    for (auto& p : s["pendingClients"])
      if (p["id"] == id) return p["sessionId"] == kSession;
    return false;
  }
  // A remote client asks to join; waits until the user is shown it waiting.
  void client_arrives(const std::string& id) {
    tell_session({{"op", "client"}, {"id", id}, {"first_name", "Ada"}, {"last_name", "Lovelace"}});
    ASSERT_TRUE(status_until([&](auto& s) { return pending(s, id); })) << id;
  }
  nlohmann::json approval_of(const std::string& id) {
    return session_event("approval", [&](auto& e) { return e["client"] == id; });
  }

  std::optional<JoiningWorld> world;
};

TEST_F(JoiningClientTest, ClientsAreDecidedByTheUserOrTheTimeOut) {
  start_and_join();

  start_session(kSession);
  const auto init = session_event("init");
  ASSERT_FALSE(init.is_null()) << "the session program never identified itself";
  EXPECT_EQ(init["token"], "api-token");
  ASSERT_TRUE(status_until([](auto& s) { return s["sessions"].size() == 1 && s["sessions"][0]["id"] == kSession; }));

  // Accepted by the user.
  client_arrives("c-accept");
  ASSERT_TRUE(run(svc::accept_client(app, "c-accept")).has_value());
  auto approval = approval_of("c-accept");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["approved"], true);
  EXPECT_EQ(approval["message"], "Connection approved");
  ASSERT_TRUE(status_until([](auto& s) {
    return !s["sessions"].empty() && s["sessions"][0]["clients"].size() == 1 &&
           s["sessions"][0]["clients"][0]["id"] == "c-accept";
  }));

  // Rejected by the user.
  client_arrives("c-reject");
  ASSERT_TRUE(run(svc::reject_client(app, "c-reject")).has_value());
  approval = approval_of("c-reject");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["approved"], false);
  EXPECT_EQ(approval["message"], "Connection denied");

  // Nobody decides: let in when its 5 s have passed.
  client_arrives("c-wait");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  approval = approval_of("c-wait");
  ASSERT_FALSE(approval.is_null());
  EXPECT_EQ(approval["approved"], true);
  EXPECT_EQ(approval["message"], "Connection approved");

  const auto kinds = event_kinds(current_status());
  for (const char* k : {"connection_state", "session_start", "client_pending", "client_connect", "client_rejected"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
}

// The user disconnects a connected client: the reason reaches the session
// program through the running service's session table; a session it does
// not run and a stopped service are errors with their texts.
TEST_F(JoiningClientTest, DisconnectClientReachesTheSessionProgram) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  start_session(kSession);
  ASSERT_TRUE(status_until([](auto& s) { return s["sessions"].size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(client_arrives("c1"));
  ASSERT_TRUE(run(svc::accept_client(app, "c1")).has_value());
  ASSERT_FALSE(approval_of("c1").is_null());

  ASSERT_TRUE(run(svc::disconnect_client(app, kSession, "c1")).has_value());
  const auto told = session_event("disconnect_reason", [](auto& e) { return e["client"] == "c1"; });
  ASSERT_FALSE(told.is_null()) << "the session program was not told";
  EXPECT_EQ(told["reason"], "Disconnected by host");

  const auto unknown = run(svc::disconnect_client(app, "no-such-session", "c1"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "NotStarted");

  run(svc::stop_service(app));
  const auto stopped = run(svc::disconnect_client(app, kSession, "c1"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "Service not running");
}

// Stopping drops the backend link and the session, turns away the client
// still waiting, and shows the user the stopped state: the cleared status,
// then "service_running" false, then the tray. A second stop does nothing.
TEST_F(JoiningClientTest, StopServiceTurnsEverythingOff) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  start_session(kSession);
  ASSERT_TRUE(status_until([](auto& s) { return s["sessions"].size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(client_arrives("c-left"));

  app->clear_shown();
  run(svc::stop_service(app));
  EXPECT_FALSE(run(svc::service_status(app)));
  EXPECT_FALSE(backend().next_event("ws_closed").is_null()) << "the backend link stayed open";

  // The old link's own final report may add updates of its own; find the
  // stop's update by its newest activity event.
  const auto shown = app->shown();
  auto stopped = std::find_if(shown.begin(), shown.end(), [](const FakeApp::Shown& s) {
    return s.name == "status-update" && !s.payload["events"].empty() &&
           s.payload["events"].front()["kind"] == "service_stopped";
  });
  ASSERT_NE(stopped, shown.end());
  const auto& snap = stopped->payload;
  EXPECT_EQ(snap["events"].front()["message"], "Service stopped");
  EXPECT_EQ(snap["connectionState"], "disconnected");
  EXPECT_TRUE(snap["sessions"].empty());
  EXPECT_TRUE(snap["pendingClients"].empty());
  auto running = std::find_if(stopped, shown.end(), [](auto& s) { return s.name == "service_running"; });
  ASSERT_NE(running, shown.end()) << "no service_running after the status update";
  EXPECT_EQ(running->payload, false);
  EXPECT_NE(std::find_if(running, shown.end(), [](auto& s) { return s.name == "tray"; }), shown.end())
      << "the tray was not refreshed after service_running";

  // Nothing is running any more: stopping again adds no activity event and
  // neither announces anything nor touches the tray.
  const auto stops = [&] {
    auto kinds = event_kinds(current_status());
    return std::count(kinds.begin(), kinds.end(), "service_stopped");
  };
  const auto stops_before = stops();
  app->clear_shown();
  run(svc::stop_service(app));
  EXPECT_EQ(stops(), stops_before);
  EXPECT_EQ(app->count("service_running"), 0u);
  EXPECT_EQ(app->count("tray"), 0u);
}

// A restart drops the running link and connects again with the host
// configuration as the file says now: a session started afterwards runs with
// the newly added extra argument.
TEST_F(JoiningClientTest, RestartServiceReconnectsWithAFreshReadingOfTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  write_host_config("session_bin_args: [\"--fresh-reading\"]\n");

  app->clear_shown();
  ASSERT_TRUE(run(svc::restart_service(app)).has_value());
  EXPECT_TRUE(run(svc::service_status(app)));
  EXPECT_GE(app->count("tray"), 1u);
  EXPECT_FALSE(backend().next_event("ws_closed").is_null()) << "the old backend link stayed open";
  const auto reopened = backend().next_event("ws_open", 30s);
  ASSERT_FALSE(reopened.is_null()) << "no new backend connection";
  EXPECT_EQ(reopened["authorization"], "Bearer api-token");
  ASSERT_TRUE(status_until([&](auto&) {
    auto p = app->payloads("service_running");
    return std::find(p.begin(), p.end(), true) != p.end();
  })) << "the new link never reported its join";

  start_session(kSession);
  const auto started = session_event("started", [](auto& e) {
    auto& a = e["args"];
    return a.is_array() && std::find(a.begin(), a.end(), "--fresh-reading") != a.end();
  });
  ASSERT_FALSE(started.is_null()) << "the session program did not get the re-read argument";
  EXPECT_EQ(started["args"][0], "session");
  EXPECT_FALSE(session_event("init").is_null()) << "the session program never identified itself";
  EXPECT_TRUE(status_until([](auto& s) { return s["sessions"].size() == 1 && s["sessions"][0]["id"] == kSession; }));
}

// The old connection's backend never answers the close frame. The new
// connection joins and starts a session meanwhile, and when the old
// connection's task ends its "disconnected" changes nothing.
TEST_F(JoiningClientTest, RestartWithABackendThatNeverAnswersTheCloseKeepsTheNewConnection) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  backend().freeze();  // only the connection open now: the new one is read as usual
  platform::log::Capture logs;
  app->clear_shown();
  ASSERT_TRUE(run(svc::restart_service(app)).has_value());
  ASSERT_FALSE(backend().next_event("ws_open", 30s).is_null()) << "no new backend connection";
  ASSERT_TRUE(app->wait_for("service_running", 1, 30s)) << "the new link never reported its join";
  start_session(kSession);
  ASSERT_TRUE(status_until([](auto& s) { return s["sessions"].size() == 1; }));

  ASSERT_TRUE(status_until([&](auto&) {
    return logs.contains("Ignoring connection state Disconnected from a replaced host service");
  })) << "the old connection task never ended";
  const auto snap = current_status();
  EXPECT_EQ(snap["connectionState"], "connected");
  ASSERT_EQ(snap["sessions"].size(), 1u);
  EXPECT_EQ(snap["sessions"][0]["id"], kSession);
  // Newest first: the new join's event is not followed by a disconnection.
  for (auto& e : snap["events"]) {
    if (e["message"] == "Connection: connected") break;
    EXPECT_NE(e["message"], "Connection: disconnected");
  }
  EXPECT_TRUE(run(svc::service_status(app)));
}

}  // namespace
}  // namespace manager_test
