// The application's HostController: what each callback does to the host
// status, what the user sees (events, tray) and in which order, and how a
// joining client is decided.
#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "platform/log.h"
#include "src/service/controller.h"

namespace manager_test {
namespace {

namespace host = TarnWickV2::host;
using host::ConnectionState;
using host::MediaState;

// Drives the controller's callbacks as the host service would. run waits for a callback's result,
// while start leaves it running and hands back a future, which a joining client needs because its
// callback does not return until the client is decided. The waits use the fixture's clock, so time
// passes when a test advances it.
class ControllerTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The controller is built on the fixture's app, so the base set-up comes first.
    ManagerTest::SetUp();
    ctl = std::make_shared<svc::AppHostController>(app);
  }
  std::shared_ptr<svc::AppHostController> ctl;

  host::ClientInfo client(std::string id, std::optional<std::string> last = "Doe") {
    return {std::move(id), "Jane", std::move(last), std::nullopt};
  }
  void start_session(const std::string& id) {
    ASSERT_TRUE(run(ctl->on_session_start(id, clock->now())).value());
  }
  // Starts on_client_connect and waits until the client is shown as pending.
  std::future<platform::Result<bool>> join(const std::string& id, const std::string& session = "s1") {
    // Counted before the callback starts, so the wait below is for this client's update and is not
    // satisfied by an earlier one.
    const auto before = app->count("status-update");
    auto f = start(ctl->on_client_connect(client(id), session));
    EXPECT_TRUE(app->wait_for("status-update", before + 1));
    // The pending entry can be shown before the callback has begun to wait. Without this step a
    // test could advance the clock too early, and the time-out would then be measured from the
    // later time.
    EXPECT_TRUE(clock->wait_for_sleepers(1));
    return f;
  }
  // Allows ten real seconds. False means the client is still undecided, and calling get on the
  // future would then block.
  static bool decided(std::future<platform::Result<bool>>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }
};

// Each state is checked in four places: the stored status, the event text, what the user is shown,
// and the log. Stored state and event text can differ: Failed is stored as "disconnected", yet its
// event reads "Connection: failed".
TEST_F(ControllerTest, ConnectionStatesAreRecordedLoggedAndShown) {
  struct Case {
    ConnectionState state;
    std::string stored;
    spdlog::level::level_enum level;
    std::string log;
    std::vector<std::string> shown;  // after the status update
    nlohmann::json error;
  };
  const std::vector<Case> cases = {
      {ConnectionState::Starting, "starting", spdlog::level::info, "Starting...", {}, nullptr},
      {ConnectionState::Initializing, "initializing", spdlog::level::info, "Initializing connection to backend...", {}, nullptr},
      {ConnectionState::Connected, "connected", spdlog::level::info, "Connected to backend service (join completed)",
       {"service_running", "tray"}, nullptr},
      {ConnectionState::Reconnecting, "reconnecting", spdlog::level::warn, "Reconnecting to backend service...",
       {"error"}, "Reconnecting to backend service"},
      {ConnectionState::Disconnected, "disconnected", spdlog::level::info, "Disconnected from backend service", {}, nullptr},
      {ConnectionState::Failed, "disconnected", spdlog::level::err, "Failed to connect to backend service", {"error"},
       "Failed to connect to backend service"},
      {ConnectionState::Ended, "disconnected", spdlog::level::info, "Connection ended", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // The app is shared by all the cases, so what earlier states have shown must go before the
    // exact order is compared.
    app->clear_shown();
    platform::log::Capture logs;
    ASSERT_TRUE(run(ctl->on_connection_state_changed(c.state)).has_value());

    // The status update comes before the other signals, so a listener that reacts to "error" or
    // "service_running" has already been sent the new state.
    std::vector<std::string> expected = {"status-update"};
    expected.insert(expected.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(app->shown_names(), expected);
    const auto snap = last_status();
    EXPECT_EQ(snap["connectionState"], c.stored);
    EXPECT_EQ(snap["events"][0]["kind"], "connection_state");
    EXPECT_EQ(snap["events"][0]["message"], "Connection: " + std::string(host::lowercase_name(c.state)));
    if (!c.error.is_null()) {
      EXPECT_EQ(app->payloads("error").at(0), c.error);
    }
    if (c.state == ConnectionState::Connected) {
      EXPECT_EQ(app->payloads("service_running").at(0), true);
    }

    auto records = logs.records();
    // Looked up by its text, since the callback may log other records too.
    auto it = std::find_if(records.begin(), records.end(), [&](auto& r) { return r.message == c.log; });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(it->level, c.level);
    EXPECT_EQ(it->target, "vexaloft_host_v2_lib::service::controller");
  }
}

// Losing the connection has to settle the clients still waiting for a decision as well as empty
// the session list; otherwise their callbacks would stay open until the time-out and then admit
// them.
TEST_F(ControllerTest, LostConnectionEmptiesSessionsAndTurnsAwayWaitingClients) {
  start_session("s1");
  auto waiting = join("c1");
  ASSERT_TRUE(run(ctl->on_connection_state_changed(ConnectionState::Failed)).has_value());

  // The waiting client is rejected at once, not let in by the time-out later.
  ASSERT_TRUE(decided(waiting));
  EXPECT_EQ(waiting.get().value(), false);
  // The pending entry is gone, so a late decision by the user finds nothing to decide.
  EXPECT_EQ(run(svc::accept_client(app, "c1")).error().text(), "No pending client c1");
  const auto snap = current_status();
  EXPECT_EQ(snap["connectionState"], "disconnected");
  EXPECT_TRUE(snap["sessions"].empty());
  EXPECT_TRUE(snap["pendingClients"].empty());
  // The woken wait and the connection edit run on different tasks: either
  // may record its event first.
  std::set<std::string> newest = {snap["events"][0]["message"], snap["events"][1]["message"]};
  EXPECT_EQ(newest, (std::set<std::string>{"Client c1 was rejected from session s1", "Connection: failed"}));
}

// Once a newer host service exists, the reports of the replaced one change
// nothing: its late "disconnected" leaves the new connection's sessions and
// waiting clients alone, and what it asks for is refused.
TEST_F(ControllerTest, ReportsOfAReplacedHostServiceChangeNothing) {
  auto status = app->states().try_state<svc::ServiceStatus>();
  // The order of these two calls matters: the controller that takes the later generation is the
  // current one, and the earlier one counts as replaced.
  auto old_ctl = std::make_shared<svc::AppHostController>(app, status->next_generation());
  // Assigned to the fixture's ctl so that start_session and join below go through the current
  // controller.
  ctl = std::make_shared<svc::AppHostController>(app, status->next_generation());
  ASSERT_TRUE(run(ctl->on_connection_state_changed(ConnectionState::Connected)).has_value());
  start_session("s1");
  auto waiting = join("c1");
  // The whole status and the number of things shown are kept, so a stray event or an extra update
  // is noticed as well as a changed session.
  const auto before = current_status();
  const auto shown = app->shown().size();

  platform::log::Capture logs;
  // Plain reports from the replaced controller still return success; they just have no effect. The
  // callbacks that answer yes or no, further down, return false.
  EXPECT_TRUE(run(old_ctl->on_connection_state_changed(ConnectionState::Disconnected)).has_value());
  EXPECT_TRUE(run(old_ctl->on_session_end("s1")).has_value());
  EXPECT_TRUE(run(old_ctl->on_session_state_changed("s1", ConnectionState::Ended, MediaState::Stopped,
                                                    MediaState::Stopped))
                  .has_value());
  EXPECT_TRUE(run(old_ctl->on_client_disconnect("c1", "s1")).has_value());
  EXPECT_TRUE(run(old_ctl->on_client_state_changed("c1", "s1", ConnectionState::Ended, 0)).has_value());
  EXPECT_EQ(run(old_ctl->on_session_start("s2", clock->now())).value(), false);
  EXPECT_EQ(run(old_ctl->on_client_connect(client("c2"), "s1")).value(), false);
  EXPECT_EQ(run(old_ctl->on_disconnect(host::DisconnectReason::server_closed())).value(), false);
  EXPECT_TRUE(run(old_ctl->restart_host(std::string("late"))).has_value());

  EXPECT_EQ(current_status(), before);
  EXPECT_EQ(app->shown().size(), shown);
  EXPECT_TRUE(logs.contains("Ignoring connection state Disconnected from a replaced host service"));
  // The late restart request is dropped before the line that would announce it.
  EXPECT_FALSE(logs.contains("Restart host requested: Some(\"late\")"));
  // The new service's client is still waiting, and the user decides it.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(run(svc::accept_client(app, "c1")).has_value());
  ASSERT_TRUE(decided(waiting));
  EXPECT_EQ(waiting.get().value(), true);
}

TEST_F(ControllerTest, UndecidedClientIsLetInAfterFiveSeconds) {
  start_session("s1");
  auto f = join("c1");
  const auto pending = last_status();
  ASSERT_EQ(pending["pendingClients"].size(), 1u);
  EXPECT_EQ(pending["pendingClients"][0]["sessionId"], "s1");
  EXPECT_EQ(pending["events"][0]["message"], "Client c1 requesting to join session s1");
  const auto expires = pending["pendingClients"][0]["expiresAtMs"].get<std::uint64_t>();
  // The expiry is compared with a current time read after the client joined, hence the margin of
  // 2000 ms either way.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(svc::unix_millis_now() + 5000), 2000.0);

  // One millisecond short of the limit: 4999 + 1 makes the 5000 ms at which the client is let in.
  clock->advance(4999ms);
  // Real time, to give a wait that ends too early the chance to show itself.
  EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
  clock->advance(1ms);
  ASSERT_TRUE(decided(f));
  EXPECT_EQ(f.get().value(), true);
  // The limit is asked for as a single sleep of five seconds, not as repeated short ones.
  EXPECT_EQ(clock->sleeps().at(0), 5s);

  const auto snap = last_status();
  EXPECT_TRUE(snap["pendingClients"].empty());
  EXPECT_EQ(snap["events"][0]["kind"], "client_connect");
  EXPECT_EQ(snap["events"][0]["message"], "Client c1 joined session s1");
  const auto& c = snap["sessions"][0]["clients"][0];
  EXPECT_EQ(c["id"], "c1");
  // Nothing has been reported about the client yet, so its record starts with no gamepads and the
  // state "initializing". on_client_state_changed fills in both later.
  EXPECT_EQ(c["numGamepads"], 0);
  EXPECT_EQ(c["connectionState"], "initializing");
}

TEST_F(ControllerTest, UserDecisionDecides) {
  start_session("s1");
  // Both passes use the same session, so the checks after the loop can show that the accepted
  // client is in it and the rejected one is not.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    const std::string id = accept ? "acc" : "rej";
    auto f = join(id);
    ASSERT_TRUE(run(accept ? svc::accept_client(app, id) : svc::reject_client(app, id)).has_value());
    ASSERT_TRUE(decided(f));
    EXPECT_EQ(f.get().value(), accept);
    EXPECT_EQ(last_status()["events"][0]["kind"], accept ? "client_connect" : "client_rejected");
    // A decision uses up the pending entry, so deciding the same client again is an error whether
    // it was accepted or rejected.
    EXPECT_EQ(run(svc::accept_client(app, id)).error().text(), "No pending client " + id);
  }
  const auto snap = current_status();
  ASSERT_EQ(snap["sessions"][0]["clients"].size(), 1u);
  EXPECT_EQ(snap["events"][0]["message"], "Client rej was rejected from session s1");
}

TEST_F(ControllerTest, DecisionArrivingAsTheWaitEndsWins) {
  start_session("s1");
  auto f = join("c1");
  // The user's reject is sent before the time-out is acted upon.
  ASSERT_TRUE(run(svc::reject_client(app, "c1")).has_value());
  // The decision and the end of the wait are now both there for the callback to see. A result of
  // true would mean that the time-out had overruled the user.
  clock->advance(5s);
  ASSERT_TRUE(decided(f));
  EXPECT_EQ(f.get().value(), false);
}

TEST_F(ControllerTest, ClientLeavingWhileWaitingIsRejected) {
  start_session("s1");
  auto f = join("c1");
  // The client has no session record yet, only a pending entry. Leaving must end its open wait, or
  // the time-out would admit a client that has gone.
  ASSERT_TRUE(run(ctl->on_client_disconnect("c1", "s1")).has_value());
  ASSERT_TRUE(decided(f));
  EXPECT_EQ(f.get().value(), false);
  const auto kinds = event_kinds(current_status());
  // Either order is possible; both events are there and nothing is left pending.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "client_rejected"), kinds.end());
  EXPECT_TRUE(current_status()["pendingClients"].empty());
}

TEST_F(ControllerTest, RepeatedClientIdIsNotDecidedByItsPredecessor) {
  start_session("s1");
  auto first = join("c1");
  // One second is well below the limit, so the first wait is still open, with four seconds left,
  // when the same id arrives again.
  clock->advance(1s);  // the second arrival gets a later expiry
  auto second = start(ctl->on_client_connect(client("c1"), "s1"));
  // The first wait ends as a rejection when its entry is replaced.
  ASSERT_TRUE(decided(first));
  EXPECT_EQ(first.get().value(), false);
  // The rejection of the first must not carry over to the second merely because both have the same
  // id.
  EXPECT_NE(second.wait_for(100ms), std::future_status::ready);
  // The second is still shown and still decidable.
  auto snap = current_status();
  // The second entry took the place of the first, so the user sees one request and not two.
  ASSERT_EQ(snap["pendingClients"].size(), 1u);
  ASSERT_TRUE(run(svc::accept_client(app, "c1")).has_value());
  ASSERT_TRUE(decided(second));
  EXPECT_EQ(second.get().value(), true);
  EXPECT_TRUE(current_status()["pendingClients"].empty());
}

TEST_F(ControllerTest, ApprovedClientOfUnknownSessionGetsNoRecord) {
  // No session was started, and joining does not check for one: the client is shown as pending all
  // the same.
  auto f = join("c1", "nope");
  ASSERT_TRUE(run(svc::accept_client(app, "c1")).has_value());
  ASSERT_TRUE(decided(f));
  const auto snap = current_status();
  // Accepting does not create the session, so there is no place for a client record; the event
  // below is the only trace in the status.
  EXPECT_TRUE(snap["sessions"].empty());
  EXPECT_EQ(snap["events"][0]["message"], "Client c1 joined session nope");
}

TEST_F(ControllerTest, SessionAndClientCallbacksEditAndRecord) {
  start_session("s1");
  auto f = join("c1");
  ASSERT_TRUE(run(svc::accept_client(app, "c1")).has_value());
  ASSERT_TRUE(decided(f));
  platform::log::Capture logs;

  // Four reports, two for known ids and two for unknown ones. Each records an event, but an
  // unknown id adds no session or client. Events are listed newest first, so index 0 is the client
  // "ghost" and index 2 the session "zz".
  run(ctl->on_session_state_changed("s1", ConnectionState::Connected, MediaState::Running, MediaState::Stopped));
  run(ctl->on_session_state_changed("zz", ConnectionState::Failed, MediaState::Stopped, MediaState::Running));
  run(ctl->on_client_state_changed("c1", "s1", ConnectionState::Connected, 2));
  run(ctl->on_client_state_changed("ghost", "s1", ConnectionState::Failed, 1));
  auto snap = current_status();
  EXPECT_EQ(snap["sessions"][0]["connectionState"], "connected");
  EXPECT_EQ(snap["sessions"][0]["videoState"], "running");
  EXPECT_EQ(snap["sessions"][0]["audioState"], "stopped");
  EXPECT_EQ(snap["sessions"][0]["clients"][0]["numGamepads"], 2);
  EXPECT_EQ(snap["sessions"][0]["clients"][0]["connectionState"], "connected");
  EXPECT_EQ(snap["sessions"][0]["clients"].size(), 1u);
  EXPECT_EQ(snap["events"][0]["message"], "Client ghost in session s1 -> conn=failed, gamepads=1");
  EXPECT_EQ(snap["events"][2]["message"], "Session zz -> conn=failed, video=stopped, audio=running");
  EXPECT_TRUE(logs.contains("Session s1 state changed - Connection: Connected, Video: Running, Audio: Stopped"));
  EXPECT_TRUE(logs.contains("Client c1 in session s1 state changed - Connection: Connected, Gamepads: 2"));

  // Leaving: an admitted client leaves an event; an unknown one none, yet a status update.
  run(ctl->on_client_disconnect("c1", "s1"));
  EXPECT_EQ(current_status()["events"][0]["message"], "Client c1 left session s1");
  const auto updates = app->count("status-update");
  // The client is already gone. The update count rises by one, but the newest event is still the
  // one from the first time it left.
  run(ctl->on_client_disconnect("c1", "s1"));
  EXPECT_EQ(app->count("status-update"), updates + 1);
  EXPECT_EQ(current_status()["events"][0]["message"], "Client c1 left session s1");

  // Restarting a session replaces its record; ending it removes it.
  run(ctl->on_session_start("s1", clock->now()));
  run(ctl->on_session_end("s1"));
  run(ctl->on_session_end("s1"));
  snap = current_status();
  EXPECT_TRUE(snap["sessions"].empty());
  EXPECT_EQ(event_kinds(snap)[0], "session_end");
  EXPECT_EQ(snap["events"][2]["message"], "Session s1 started");
  EXPECT_TRUE(logs.contains("Session started: s1"));
  EXPECT_TRUE(logs.contains("Session ended: s1"));
}

TEST_F(ControllerTest, ClientConnectLogsNamesWithFallbacks) {
  platform::log::Capture logs;
  auto f = start(ctl->on_client_connect({"c9", std::nullopt, std::nullopt, std::nullopt}, "s1"));
  // The client must be pending before it can be rejected; an earlier reject would find no entry
  // and leave the callback waiting.
  ASSERT_TRUE(app->wait_for("status-update"));
  run(svc::reject_client(app, "c9"));
  ASSERT_TRUE(decided(f));
  // Two spaces: an absent first name is written as empty text, while an absent last name has a
  // phrase of its own.
  EXPECT_TRUE(logs.contains("Client  (no last name) connecting to session s1"));
}

TEST_F(ControllerTest, BackendRequestsAreAnswered) {
  using R = host::DisconnectReason;
  platform::log::Capture logs;
  // The three connection problems are answered with true, and failed authentication below with
  // false.
  EXPECT_TRUE(run(ctl->on_disconnect(R::server_closed())).value());
  EXPECT_TRUE(run(ctl->on_disconnect(R::transport_error("reset"))).value());
  EXPECT_TRUE(run(ctl->on_disconnect(R::connection_failed("refused"))).value());
  EXPECT_FALSE(run(ctl->on_disconnect(R::authentication_failed())).value());
  EXPECT_TRUE(logs.contains("Disconnected by server"));
  EXPECT_TRUE(logs.contains("Transport error: reset"));
  EXPECT_TRUE(logs.contains("Connection failed: refused"));
  EXPECT_TRUE(logs.contains("Authentication failed - token may be expired"));

  // Four outcomes of reading the token: a usable one is returned as it is, an empty one stays
  // empty, one that is not UTF-8 also becomes empty, and a failing store is passed on as an error.
  // A caller can therefore tell "no token" from "could not be read".
  app->token = std::string("tok");
  EXPECT_EQ(run(ctl->get_auth_token()).value(), "tok");
  app->token = std::string();
  EXPECT_EQ(run(ctl->get_auth_token()).value(), "");
  app->token = std::string("tok\xff");  // not UTF-8: no usable token
  EXPECT_EQ(run(ctl->get_auth_token()).value(), "");
  app->token = platform::fail("store locked");
  EXPECT_EQ(run(ctl->get_auth_token()).error().text(), "store locked");

  EXPECT_TRUE(run(ctl->update_host()).has_value());
  EXPECT_EQ(app->payloads("force-update").at(0), nullptr);
  EXPECT_TRUE(logs.contains("Update host requested — emitting force-update"));
  // Makes the next emit of this event fail, to show that update_host returns the failure, with the
  // event's name in front, and does not report success.
  app->failing_events.insert("force-update");
  EXPECT_EQ(run(ctl->update_host()).error().text(), "emit force-update failed: window gone");
  // Nothing of these touched the host status.
  EXPECT_TRUE(current_status()["events"].empty());
}

TEST_F(ControllerTest, RestartHostLogsTheReasonAndRestartsOnItsOwn) {
  EXPECT_EQ(svc::debug_optional(std::nullopt), "None");
  // Quotes and backslashes in the reason are escaped, so it stays readable as one quoted text in
  // the log line.
  EXPECT_EQ(svc::debug_optional("a \"b\" \\c"), R"(Some("a \"b\" \\c"))");

  platform::log::Capture logs;
  // No host configuration can be loaded here, so the restart fails and says so.
  ASSERT_TRUE(run(ctl->restart_host(std::nullopt)).has_value());
  EXPECT_TRUE(logs.contains("Restart host requested: None"));
  ASSERT_TRUE(app->wait_for("tray"));
  // The failure is logged by another task, so the test polls for it in real time, for about five
  // seconds at most (500 steps of 10 ms).
  for (int i = 0; i < 500 && !logs.contains("restart_service failed: resource folder unknown"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs.contains("restart_service failed: resource folder unknown"));
  // Exactly one signal, and it says false: the restart that failed never announced a running
  // service.
  EXPECT_EQ(app->payloads("service_running"), std::vector<nlohmann::json>{false});
}

}  // namespace
}  // namespace manager_test
