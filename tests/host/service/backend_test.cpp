// The backend link against the fake backend peer over real TLS (and real
// HTTPS for the session sync); pauses and the join deadline run on a manual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fakes.h"
#include "fakes/recording_controller.h"
#include "host/join.h"
#include "host/service.h"
#include "host/sync.h"
#include "platform/log.h"
#include "support/eventually.h"
#include "tests/fakes/fake_backend.h"

using namespace host_test;
using quillory::test::FakeBackend;

namespace {

const std::string kAccept =
    R"({"type":"join_response","payload":{"turn_user":"6f9619ff-8b86-d011-b42d-00cf4fc964ff","turn_pass":"s3cret"}})";
const char* kTarget = "TarnWickV2::host::service";

using support::eventually;

std::string sessions_body(const std::vector<std::string>& ids) {
  std::string data;
  for (const auto& id : ids)
    data += std::string(data.empty() ? "" : ",") + R"({"id":")" + id +
            R"(","device_id":"d","owner_id":"o","started_at":"t"})";
  return R"({"count":)" + std::to_string(ids.size()) + R"(,"data":[)" + data + "]}";
}

class Backend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("QUILLORY_EXTRA_CA_FILE");  // trust comes from configuration only
    backend_ = new FakeBackend();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    backend().reply_to_join(kAccept);
    backend().set_active_sessions(200, sessions_body({}));
    backend().reject_open(0);
    config.endpoint = backend().ws_base();
    config.http_endpoint = backend().http_base();  // the peer serves HTTPS on a port of its own
  }
  void TearDown() override {
    // Every test's host service is gone: its connection must be closed.
    for (const auto& m : capture.messages()) {
      EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
      EXPECT_EQ(m.find("6f9619ff"), std::string::npos) << m;
      EXPECT_EQ(m.find("Bearer"), std::string::npos) << m;
    }
  }
  static FakeBackend& backend() { return *backend_; }

  host::HostService start(bool trust_ca = true) {
    platform::TlsOptions tls;
    if (trust_ca) tls.extra_ca_file = backend().ca_file();
    host::HostServiceSeams seams;
    seams.clock = clock;
    seams.ws = platform::make_websocket_connector(tls);
    seams.http = platform::make_http_client(tls);
    seams.make_sessions = [s = sessions](auto, auto, const auto&) { return s; };
    // Every sync here is answered at once: the bound only stops a stuck test
    // (a loaded machine can take more than a second for the TLS handshake).
    seams.active_sessions_timeout = 10s;
    auto svc = host::HostService::start(rt.executor(), nullptr, controller, config, std::move(seams));
    EXPECT_TRUE(svc.has_value());
    return std::move(*svc);
  }
  bool logged(const std::string& m, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return capture.contains(m); }, limit);
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& c : controller->calls("on_connection_state_changed")) out.push_back(c.args.at(0));
    return out;
  }
  // Drops the handle and waits for the task's end.
  void stop(host::HostService svc) {
    const auto before = controller->count("on_connection_state_changed");
    { auto gone = std::move(svc); }
    ASSERT_TRUE(controller->wait_for("on_connection_state_changed", before + 1));
    EXPECT_EQ(states().back(), "Disconnected");
  }

  static FakeBackend* backend_;
  platform::log::Capture capture;
  platform::Runtime rt{2};
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<fakes::RecordingController> controller = std::make_shared<fakes::RecordingController>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  host::HostServiceConfig config;
};
FakeBackend* Backend::backend_ = nullptr;

}  // namespace

TEST_F(Backend, JoinSyncCommandsAndShutdownOverTls) {
  sessions = std::make_shared<FakeSessions>(std::set<std::string>{"stale"});
  backend().set_active_sessions(200, sessions_body({"s1", "s1"}));
  auto svc = start();

  auto open = backend().next_event("ws_open");
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open["path"], "/api/host/ws");
  EXPECT_EQ(open["authorization"], "Bearer test-token");
  auto join = backend().next_event("ws_text");
  ASSERT_FALSE(join.is_null());
  EXPECT_EQ(join["text"], host::join_request_text());
  auto post = backend().next_event("http_request");
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/api/host/active_sessions");
  EXPECT_EQ(post["authorization"], "Bearer test-token");
  ASSERT_TRUE(logged("Session sync complete. Remote: 1, Local (after sync): 1"));
  EXPECT_EQ(sessions->calls(), (std::vector<std::string>{"list", "end stale", "start s1", "list"}));

  backend().send_text(R"({"type":"start_session","payload":{"session_id":"s2"}})");
  ASSERT_TRUE(logged("Session s2 allowed"));
  backend().send_text(R"({"type":"end_session","payload":{"session_id":"s1"}})");
  ASSERT_TRUE(logged("Session s1 ending"));
  backend().send_text(R"({"type":"start_session"})");
  ASSERT_TRUE(logged("Invalid payload for StartSession"));
  backend().send_binary(3);
  ASSERT_TRUE(logged("Received binary message: 3 bytes"));
  backend().send_text(R"({"type":"update_host"})");
  ASSERT_TRUE(controller->wait_for("update_host"));
  EXPECT_EQ(sessions->running(), (std::set<std::string>{"s2"}));

  stop(std::move(svc));
  EXPECT_TRUE(capture.contains("Received cancel signal, closing connection"));
  // The closing handshake's frame carries no status code (1005 on the peer).
  auto closed = backend().next_event("ws_closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["code"], 1005);
  EXPECT_EQ(states(), (std::vector<std::string>{"Initializing", "Connected", "Disconnected"}));
}

TEST_F(Backend, JoinFailuresWithTheirTexts) {
  struct Case {
    std::string reply;
    std::string failure;
    std::string extra;  // a record of the sequence itself, or ""
    bool silent = false;  // no join response follows: the deadline runs out
  };
  const Case cases[] = {
      {"{not json", "Join sequence failed: Invalid join response", ""},
      {R"({"type":"join_response","payload":{"turn_user":null,"turn_pass":null}})",
       "Join sequence failed: Invalid join response", "Join response received but no TURN credentials provided"},
      {R"({"type":"join_response"})", "Join sequence failed: Invalid join response", ""},
      // A command before the join response is only logged, never carried out.
      {R"({"type":"restart_host"})", "Join sequence failed: Join sequence timed out",
       "Received unexpected message type during join: RestartHost", true},
  };
  for (const auto& c : cases) {
    capture.clear();
    backend().reply_to_join(c.reply);
    auto svc = start();
    ASSERT_FALSE(backend().next_event("ws_text").is_null()) << c.failure;
    if (c.silent) {
      ASSERT_TRUE(logged(c.extra));
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(host::JOIN_TIMEOUT);
    }
    EXPECT_TRUE(logged(c.failure)) << c.failure;
    if (!c.extra.empty()) {
      EXPECT_TRUE(capture.contains(c.extra)) << c.extra;
    }
    EXPECT_TRUE(controller->calls("restart_host").empty());
    EXPECT_FALSE(capture.contains("Join sequence completed successfully"));
    stop(std::move(svc));
    EXPECT_EQ(states().back(), "Disconnected");
    controller = std::make_shared<fakes::RecordingController>();
  }
}

TEST_F(Backend, SilentBackendTimesTheJoinOutAfter10s) {
  backend().stay_silent_on_join();
  const auto texts = backend().events("ws_text").size();
  const auto closed = backend().events("ws_closed").size();
  auto svc = start();
  ASSERT_TRUE(eventually([&] { return backend().events("ws_text").size() == texts + 1; }));
  EXPECT_EQ(backend().events("ws_text").back()["text"], host::join_request_text());

  // The one join timer runs on the manual clock: just short of 10 s nothing
  // has failed, at 10 s the join has.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleeps().back(), host::JOIN_TIMEOUT);
  clock->advance(host::JOIN_TIMEOUT - 1ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(capture.contains("Join sequence failed: Join sequence timed out"));
  clock->advance(1ms);
  ASSERT_TRUE(logged("Join sequence failed: Join sequence timed out"));

  // The socket is dropped without a closing handshake, nothing is asked of
  // the controller and nothing reported; the next try waits for the pause.
  ASSERT_TRUE(eventually([&] { return backend().events("ws_closed").size() == closed + 1; }));
  EXPECT_EQ(backend().events("ws_closed").back()["code"], 1006);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleeps().back(), host::RECONNECT_DELAY);
  EXPECT_TRUE(controller->calls("on_disconnect").empty());
  EXPECT_EQ(states(), std::vector<std::string>{"Initializing"});
  EXPECT_FALSE(capture.contains("Join sequence completed successfully"));
  stop(std::move(svc));
}

TEST_F(Backend, ServerCloseDuringJoin) {
  backend().reply_to_join(R"({"type":"error","payload":{"code":"E0"}})");
  auto svc = start();
  ASSERT_FALSE(backend().next_event("ws_text").is_null());
  ASSERT_TRUE(logged("Received unexpected message type during join: Error"));
  backend().close();
  EXPECT_TRUE(logged("Server closed connection during join"));
  EXPECT_TRUE(logged("Join sequence failed: Server closed connection"));
  stop(std::move(svc));
}

TEST_F(Backend, ReconnectsAfterThePauseAndNotAfterShutdown) {
  auto opens = [&] { return backend().events("ws_open").size(); };
  const auto before = opens();
  auto svc = start();
  ASSERT_TRUE(eventually([&] { return opens() == before + 1; }));
  ASSERT_TRUE(controller->wait_for("on_connection_state_changed", 2));  // Connected
  ASSERT_TRUE(logged("Session sync complete. Remote: 0, Local (after sync): 0"));
  backend().close();
  ASSERT_TRUE(logged("Received close frame from server - will attempt to reconnect"));
  ASSERT_TRUE(logged("WebSocket stream ended (server close)"));
  ASSERT_TRUE(controller->wait_for("on_disconnect"));
  EXPECT_EQ(controller->calls("on_disconnect").at(0).args.at(0), "ServerClosed");

  // Nothing happens until the 5 s pause has run out.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleeps().back(), host::RECONNECT_DELAY);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opens(), before + 1);
  capture.clear();
  clock->advance(host::RECONNECT_DELAY);
  ASSERT_TRUE(eventually([&] { return opens() == before + 2; }));
  ASSERT_TRUE(controller->wait_for("on_connection_state_changed", 3));  // Connected again

  // A broken connection: transport error, then the pause; dropping the
  // handle during the pause ends the task without another attempt.
  ASSERT_TRUE(logged("Session sync complete. Remote: 0, Local (after sync): 0"));
  backend().drop();
  ASSERT_TRUE(controller->wait_for("on_disconnect", 2));
  EXPECT_EQ(controller->calls("on_disconnect").at(1).args.at(0), "TransportError");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  stop(std::move(svc));
  EXPECT_TRUE(capture.contains("Connection task cancelled"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opens(), before + 2);
  EXPECT_EQ(states(), (std::vector<std::string>{"Initializing", "Connected", "Connected", "Disconnected"}));
}

TEST_F(Backend, RefusedOpeningAndUntrustedCertificate) {
  backend().reject_open(401);
  auto svc = start();
  // The refusal is silent: no record, no callback, and another try 5 s later.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(controller->calls("on_disconnect").empty());
  EXPECT_FALSE(capture.contains("WebSocket connected successfully"));
  stop(std::move(svc));

  // The peer's certificate is signed by a CA that is not trusted here: the
  // TLS handshake fails and no WebSocket opening (so no token) reaches it.
  backend().reject_open(0);
  const auto opened = backend().events("ws_open").size();
  auto untrusted = start(/*trust_ca=*/false);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(capture.contains("WebSocket connected successfully"));
  EXPECT_EQ(backend().events("ws_open").size(), opened);
  stop(std::move(untrusted));
}

TEST_F(Backend, SyncFailuresOverHttps) {
  platform::TlsOptions tls{backend().ca_file()};
  auto http = platform::make_http_client(tls);
  // The budget covers the connection and the TLS handshake too: it is scaled
  // by how long a prompt sync takes on this machine (sanitizers and load slow
  // the handshake many times) and stays far below the backend's delays.
  backend().set_active_sessions(200, sessions_body({}));
  std::chrono::milliseconds budget;
  {
    FakeSessions table;
    const auto t0 = std::chrono::steady_clock::now();
    platform::block_on(host::sync_active_sessions(*http, "unused", backend().http_base(), "tok", table, 10s));
    const auto prompt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    budget = std::clamp<std::chrono::milliseconds>(10 * prompt, 1s, 10s);
  }
  struct Case {
    int status;
    double header_delay, body_delay;
    std::string warning;
  };
  const Case cases[] = {
      {401, 0, 0, "Active sessions API returned status 401 Unauthorized. Continuing without sync."},
      {503, 0, 0, "Active sessions API returned status 503 Service Unavailable. Continuing without sync."},
      {200, 60, 0, "Failed to fetch active sessions: "},
      {200, 0, 60, "Failed to parse active sessions response: "},
  };
  for (const auto& c : cases) {
    capture.clear();
    backend().set_active_sessions(c.status, sessions_body({"s1"}), c.header_delay, c.body_delay);
    FakeSessions table({"s0"});
    platform::block_on(host::sync_active_sessions(*http, "unused", backend().http_base(), "tok", table, budget));
    EXPECT_TRUE(table.calls().empty()) << c.warning;
    auto log = capture.messages(kTarget);
    ASSERT_EQ(log.size(), 2u) << c.warning;
    EXPECT_TRUE(log[1].starts_with(c.warning)) << log[1];
    EXPECT_TRUE(log[1].ends_with("Continuing without sync.")) << log[1];
  }

  // A redirect is not followed, so the token stays with the backend.
  capture.clear();
  backend().redirect_active_sessions("https://127.0.0.1:1/elsewhere");
  FakeSessions table;
  platform::block_on(host::sync_active_sessions(*http, "unused", backend().http_base(), "tok", table, budget));
  auto log = capture.messages(kTarget);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("Active sessions API returned status 30")) << log[1];
  EXPECT_TRUE(table.calls().empty());
}
