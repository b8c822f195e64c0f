// The IPC handler over real sockets: the fake session program for the
// protocol's normal paths, a raw client for exact bytes and refusals.
#include "platform/log.h"
#include "session/protocol.h"
#include "session_fixture.h"

namespace session_test {
namespace {

using session::SessionError;

// Appends byte by byte, so zeros and values of 0x80 or more survive: bytes({0x0A, 0x01, 0xFF}) is
// exactly three chars, where a C string literal could be cut at a zero.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
// A SessionRequest / ClientConnectionRequest carrying one length-delimited payload.
std::string wrap(int key, const std::string& inner) {
  // The key is the whole Protobuf tag byte: 0x0A is field 1 and 0x12 field 2, both
  // length-delimited. The length takes a single byte, which is a valid varint only up to 127, so
  // longer payloads need a real varint encoder. wrap(0x0A, "s1") gives 0A 02 's' '1'.
  return bytes({key, static_cast<int>(inner.size())}) + inner;
}
// Strings and nested messages share one wire type, so the same framing serves for both.
std::string str_field(int key, const std::string& s) { return wrap(key, s); }
std::string conn_info(const std::string& id, const std::string& session_id) {
  // Nests two string fields in an outer field 1. For "c1" and "s1" each inner field takes 4 bytes,
  // so the outer length is 8 and the whole message 10 bytes.
  return wrap(0x0A, str_field(0x0A, id) + str_field(0x12, session_id));
}

// Follows one session program from identification to a clean close. The callbacks arrive
// asynchronously, so the test waits for their count before it compares the whole list.
TEST_F(SessionHostTest, SessionIdentifiesReportsStatesAndCloses) {
  controller_->set_auth_token(std::string("tok"));
  start("s1", "wss://h/{}/x/{}");
  auto fs = fake();
  auto connected = run(handler_->wait_connected());
  EXPECT_TRUE(connected);
  auto init = fs->wait_event({{"event", "init"}});
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["token"], "tok");
  // Both {} in the endpoint template are replaced by the session id.
  EXPECT_EQ((*init)["endpoint"], "wss://h/s1/x/s1");

  // Wire values as the session program reports them, in order.
  fs->command({{"op", "state"}, {"conn", 3}, {"video", 2}, {"audio", -1}});
  // The conn value 1 maps to Reconnecting and 3 to Disconnected, while 7 and -1 both fall back to
  // Initializing. For video and audio only 1 gives Running; 2, 0 and -1 all give Stopped.
  fs->command({{"op", "state"}, {"conn", 1}, {"video", 1}, {"audio", 0}});
  fs->command({{"op", "state"}, {"conn", 7}, {"video", 0}, {"audio", 1}});
  fs->command({{"op", "state"}, {"conn", -1}, {"video", 0}, {"audio", 0}});
  // Five calls for four commands: the leading Connected/Running/Running entry comes before the
  // result of the first command above.
  ASSERT_TRUE(controller_->wait_for("on_session_state_changed", 5));
  const std::vector<Call> want = {
      {"on_session_state_changed", {"s1", "Connected", "Running", "Running"}},
      {"on_session_state_changed", {"s1", "Disconnected", "Stopped", "Stopped"}},
      {"on_session_state_changed", {"s1", "Reconnecting", "Running", "Stopped"}},
      {"on_session_state_changed", {"s1", "Initializing", "Stopped", "Running"}},
      {"on_session_state_changed", {"s1", "Initializing", "Stopped", "Stopped"}},
  };
  EXPECT_EQ(controller_->calls("on_session_state_changed"), want);
  // The token is fetched once for the handshake; later state reports do not ask for it again.
  EXPECT_EQ(controller_->count("get_auth_token"), 1u);

  // The capture has to exist before the close is sent, or the disconnect line could be logged
  // before anything records it.
  platform::log::Capture logs;
  fs->command({{"op", "close"}});
  auto end = fs->wait_event({{"event", "session_end"}});
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["code"], 0);
  EXPECT_TRUE(run(handler_->wait_disconnected()));
  EXPECT_TRUE(logs.contains("Session service disconnected"));
}

// Neither a failing token callback nor an endpoint without a template stops the handshake: the
// token is sent empty, and the bare session id serves as the endpoint.
TEST_F(SessionHostTest, EndpointWithoutTemplateAndFailingToken) {
  controller_->set_failure("get_auth_token", "no token");
  start("s2");
  // Must run before the fake program is created: with no service call yet, waiting for the
  // disconnect returns an error at once instead of blocking.
  EXPECT_EQ(run(handler_->wait_disconnected()).error(), SessionError::not_started());
  auto fs = fake();
  EXPECT_TRUE(run(handler_->wait_connected()));
  auto init = fs->wait_event({{"event", "init"}});
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["token"], "");
  EXPECT_EQ((*init)["endpoint"], "s2");
}

// Each case needs its own start and stop, because a handler takes a single service call and a
// failed handshake uses it up.
TEST_F(SessionHostTest, IdentificationFailuresCloseTheHandshake) {
  struct Case {
    const char* name;
    std::string first;
    std::string details;
  };
  // An empty message is valid Protobuf with no payload set, so it gets the same refusal as a state
  // sent first. In the undecodable case the id is the single byte 0xFF, which is not valid UTF-8,
  // so decoding itself fails and the details are shorter.
  const std::vector<Case> cases = {
      {"state first", wrap(0x12, bytes({0x08, 0x02})), "Failed to read request / invalid request type"},
      {"no payload", "", "Failed to read request / invalid request type"},
      {"other session", wrap(0x0A, str_field(0x0A, "other")), "Session ID mismatch"},
      {"undecodable", wrap(0x0A, bytes({0x0A, 0x01, 0xFF})), "Failed to read request"},
  };
  for (const auto& c : cases) {
    start("s1");
    {
      RawCall call(socket_path(), std::string(session::kSessionServiceConnectPath));
      ASSERT_TRUE(call.write(c.first)) << c.name;
      EXPECT_FALSE(call.read()) << c.name;
      auto st = call.finish();
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.name;
      EXPECT_EQ(st.error_message(), c.details) << c.name;
    }
    // A failed handshake must still release both waiters: the connect wait gets an error, while
    // the disconnect wait succeeds, so neither hangs.
    EXPECT_EQ(run(handler_->wait_connected()).error(), SessionError::handshake("Handshake channel closed"))
        << c.name;
    EXPECT_TRUE(run(handler_->wait_disconnected())) << c.name;
    stop();
  }
  // The token is asked for only after the session id has been checked, and no case gets that far.
  EXPECT_EQ(controller_->count("get_auth_token"), 0u);
}

// The first call is kept open by a raw client, so the refusal can be checked both while it runs
// and after it has ended.
TEST_F(SessionHostTest, OnlyOneServiceCallPerHandler) {
  start("s1");
  platform::log::Capture logs;
  RawCall first(socket_path(), std::string(session::kSessionServiceConnectPath));
  ASSERT_TRUE(first.write(wrap(0x0A, str_field(0x0A, "s1"))));
  auto init = first.read();
  ASSERT_TRUE(init);
  // The outer length 0x10 is 16: 2 bytes of header plus the 10 of "test-token", then 2 bytes of
  // header plus the 2 of "s1". Token is field 1 and endpoint field 2.
  EXPECT_EQ(*init, bytes({0x0A, 0x10, 0x0A, 0x0A}) + "test-token" + bytes({0x12, 0x02}) + "s1");
  EXPECT_TRUE(run(handler_->wait_connected()));

  // A second init is ignored; the states after it still count.
  ASSERT_TRUE(first.write(wrap(0x0A, str_field(0x0A, "s1"))));
  // The payload holds two varints, field 1 = 2 and field 2 = 1. The callback it triggers shows
  // that the repeated init before it did not end the stream.
  ASSERT_TRUE(first.write(wrap(0x12, bytes({0x08, 0x02, 0x10, 0x01}))));
  ASSERT_TRUE(controller_->wait_for("on_session_state_changed"));

  auto refused = [&] {
    RawCall second(socket_path(), std::string(session::kSessionServiceConnectPath));
    // The write result is not checked, since the server may refuse the call before the message is
    // sent. Only the final status matters.
    second.write(wrap(0x0A, str_field(0x0A, "s1")));
    auto st = second.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Session service already running");
  };
  refused();
  EXPECT_TRUE(logs.contains("Session service already running or Service is already used. "));

  // A request without payload ends the call like a read error.
  ASSERT_TRUE(first.write(""));
  EXPECT_FALSE(first.read());
  // Once identified, a bad request ends the call with an OK status and only a log line; the same
  // empty message during the handshake gives INTERNAL.
  EXPECT_TRUE(first.finish().ok());
  EXPECT_TRUE(run(handler_->wait_disconnected()));
  EXPECT_TRUE(logs.contains("Failed to read request"));
  refused();  // still refused after the first call ended
  // Neither the repeated init nor the two refused calls fetched the token again.
  EXPECT_EQ(controller_->count("get_auth_token"), 1u);
}

// The first path differs from the real one only in letter case, so it also pins down that paths
// are matched case-sensitively.
TEST_F(SessionHostTest, UnknownPathsAreUnimplemented) {
  start("s1");
  for (std::string path : {"/host.SessionHostIPC/sessionserviceconnect", "/host.SessionHostIPC/Other", "/x"}) {
    RawCall call(socket_path(), path);
    call.write(wrap(0x0A, str_field(0x0A, "s1")));
    EXPECT_FALSE(call.read()) << path;
    auto st = call.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(st.error_message(), "") << path;
  }
  // The connection's other calls are unaffected.
  RawCall ok(socket_path(), std::string(session::kSessionServiceConnectPath));
  // The earlier unknown paths carried a valid identification too. Had one of them reached the
  // handler, it would have used up the single service call and this one would be refused.
  ok.write(wrap(0x0A, str_field(0x0A, "s1")));
  EXPECT_TRUE(ok.read());
  EXPECT_TRUE(controller_->calls("on_client_connect").empty());
}

// Both real paths are tried with both algorithms, to show that the refusal depends on the
// compression and not on the method called.
TEST_F(SessionHostTest, CompressedCallsAreRefusedBeforeTheHandler) {
  controller_->set_auth_token(std::string("tok"));
  start("s1");
  for (const auto& [compression, name] :
       {std::pair{GRPC_COMPRESS_GZIP, "gzip"}, std::pair{GRPC_COMPRESS_DEFLATE, "deflate"}}) {
    for (std::string_view path : {session::kSessionServiceConnectPath, session::kClientConnectionPath}) {
      RawCall call(socket_path(), std::string(path), compression);
      call.write(wrap(0x0A, str_field(0x0A, "s1")));
      EXPECT_FALSE(call.read()) << name << " " << path;
      auto st = call.finish();
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name << " " << path;
      // The message names the algorithm the caller used, so the expected text is built from the
      // loop's name.
      EXPECT_EQ(st.error_message(), std::string("Content is compressed with `") + name + "` which isn't supported")
          << path;
    }
  }
  // The handler saw none of them: the first plain call is the one served.
  EXPECT_EQ(controller_->count("get_auth_token"), 0u);
  // Works as a probe: a handler accepts one service call, so this one could not succeed if a
  // compressed call had been counted.
  RawCall ok(socket_path(), std::string(session::kSessionServiceConnectPath));
  ok.write(wrap(0x0A, str_field(0x0A, "s1")));
  EXPECT_TRUE(ok.read());
  EXPECT_TRUE(run(handler_->wait_connected()));
  EXPECT_TRUE(controller_->calls("on_client_connect").empty());
}

// All cases share one start: unlike the service call, a refused client call does not use up the
// handler.
TEST_F(SessionHostTest, ClientFirstMessageChecks) {
  start("s1");
  struct Case {
    const char* name;
    // An empty string and nullopt are different inputs: "" sends a message without payload, while
    // nullopt half-closes the stream with nothing sent, and each has its own status.
    std::optional<std::string> first;  // nullopt: close without a message
    grpc::StatusCode code;
    std::string details;
    // Kept apart from the details because the log can say more than the caller is told: the
    // decoding error, or the expected and received session ids.
    std::string log;
  };
  const std::string p = "failed to decode Protobuf message: ";
  const std::vector<Case> cases = {
      {"state first", wrap(0x12, bytes({0x10, 0x01})), grpc::StatusCode::INVALID_ARGUMENT,
       "First message must be ClientConnectionInfo", "First message must be ClientConnectionInfo"},
      {"no payload", "", grpc::StatusCode::INVALID_ARGUMENT, "First message must be ClientConnectionInfo",
       "First message must be ClientConnectionInfo"},
      {"undecodable", wrap(0x0A, bytes({0x0A, 0x01, 0xFF})), grpc::StatusCode::INTERNAL,
       "Failed to read first message",
       "Failed to read first message: " + p +
           "ClientConnectionRequest.payload: ClientConnectionInfo.id: invalid string value: data is not UTF-8 "
           "encoded"},
      {"closed", std::nullopt, grpc::StatusCode::INTERNAL, "Connection closed before first message",
       "Connection closed before first message"},
      {"other session", conn_info("c1", "s9"), grpc::StatusCode::INVALID_ARGUMENT, "Session ID mismatch",
       "Session ID mismatch: expected s1, got s9"},
  };
  for (const auto& c : cases) {
    platform::log::Capture logs;
    RawCall call(socket_path(), std::string(session::kClientConnectionPath));
    if (c.first)
      call.write(*c.first);
    else
      call.writes_done();
    EXPECT_FALSE(call.read()) << c.name;
    auto st = call.finish();
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.details) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
  }
  EXPECT_TRUE(controller_->calls("on_client_connect").empty());
  // The mismatching request carried the id c1, so this shows that a refused client leaves no entry
  // in the table.
  EXPECT_FALSE(run(handler_->clients()->contains("c1")));
}

// Takes five clients through the different ways a connection can end: host disconnect, denial,
// close by the program, and the end of the run. The disconnect counts waited for are cumulative
// (1, 2, 3, 5), so a new step inserted in between shifts the later ones.
TEST_F(SessionHostTest, ClientsThroughTheFakeSession) {
  start("s1");
  auto fs = fake();
  ASSERT_TRUE(run(handler_->wait_connected()));

  // Approved: states relayed with the client table's own mapping.
  fs->command({{"op", "client"}, {"id", "c1"}, {"first_name", "Ann"}, {"last_name", ""}});
  auto a1 = fs->wait_event({{"event", "approval"}, {"client", "c1"}});
  ASSERT_TRUE(a1);
  EXPECT_EQ((*a1)["approved"], true);
  EXPECT_EQ((*a1)["message"], "Connection approved");
  EXPECT_EQ(controller_->calls("on_client_connect"),
            (std::vector<Call>{{"on_client_connect", {"c1", "\"Ann\"", "\"\"", "<none>", "s1"}}}));
  // The numbers mean something else here than in the session's own state report: 3 is Connected
  // for a client but Disconnected for the session.
  fs->command({{"op", "client_state"}, {"id", "c1"}, {"conn_state", 3}, {"num_gamepads", 2}});
  fs->command({{"op", "client_state"}, {"id", "c1"}, {"conn_state", 2}, {"num_gamepads", 0}});
  fs->command({{"op", "client_state"}, {"id", "c1"}, {"conn_state", 5}, {"num_gamepads", 0}});
  // An unknown state falls back to Initializing. The gamepad count is passed on as an unsigned
  // 32-bit number, so -1 arrives as 4294967295 (2^32 - 1) and is not clamped to 0.
  fs->command({{"op", "client_state"}, {"id", "c1"}, {"conn_state", -1}, {"num_gamepads", -1}});
  ASSERT_TRUE(controller_->wait_for("on_client_state_changed", 4));
  EXPECT_EQ(controller_->calls("on_client_state_changed"),
            (std::vector<Call>{{"on_client_state_changed", {"c1", "s1", "Connected", "2"}},
                               {"on_client_state_changed", {"c1", "s1", "Reconnecting", "0"}},
                               {"on_client_state_changed", {"c1", "s1", "Initializing", "0"}},
                               {"on_client_state_changed", {"c1", "s1", "Initializing", "4294967295"}}}));

  // Disconnected by the host.
  EXPECT_TRUE(run(handler_->clients()->disconnect("c1", "Disconnected by host")));
  auto r1 = fs->wait_event({{"event", "disconnect_reason"}, {"client", "c1"}});
  ASSERT_TRUE(r1);
  EXPECT_EQ((*r1)["reason"], "Disconnected by host");
  // A disconnect by the host is a normal end of stream: the reason travels as a message, and the
  // status code stays 0.
  ASSERT_TRUE(fs->wait_event({{"event", "client_end"}, {"client", "c1"}, {"code", 0}}));
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect"));

  // Denied: only the denial, and the end is still reported once.
  controller_->set_client_decision(false);
  fs->command({{"op", "client"}, {"id", "c2"}});
  auto a2 = fs->wait_event({{"event", "approval"}, {"client", "c2"}});
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a2)["approved"], false);
  EXPECT_EQ((*a2)["message"], "Connection denied");
  // A denial also ends with status 0; the program learns of it from the approval message, not from
  // an error.
  ASSERT_TRUE(fs->wait_event({{"event", "client_end"}, {"client", "c2"}, {"code", 0}}));
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect", 2));

  // The program closes a client's stream.
  controller_->set_client_decision(true);
  platform::log::Capture logs;
  fs->command({{"op", "client"}, {"id", "c3"}});
  // Waiting for the approval makes sure the client is connected before its stream is closed, so
  // the log lines below come from an established connection.
  ASSERT_TRUE(fs->wait_event({{"event", "approval"}, {"client", "c3"}}));
  fs->command({{"op", "client_close"}, {"id", "c3"}});
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect", 3));
  EXPECT_TRUE(logs.contains("Client c3 stream ended (CloseSend from session process)"));
  EXPECT_TRUE(logs.contains("Client c3 connection stream ended"));

  // The run ends with two clients connected: both get "Session ended".
  fs->command({{"op", "client"}, {"id", "c4"}});
  fs->command({{"op", "client"}, {"id", "c5"}});
  ASSERT_TRUE(fs->wait_event({{"event", "approval"}, {"client", "c5"}}));
  run(session::close_all_clients(handler_));
  for (std::string id : {"c4", "c5"}) {
    auto r = fs->wait_event({{"event", "disconnect_reason"}, {"client", id}});
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["reason"], "Session ended");
  }
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect", 5));
  // The wait above returns as soon as the fifth report is in. The pause gives a surplus report
  // time to show up, which the exact comparison below would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> reported;
  for (auto& c : controller_->calls("on_client_disconnect")) {
    EXPECT_EQ(c.args.at(1), "s1");
    reported.push_back(c.args.at(0));
  }
  // c4 and c5 are closed together, so the order of their reports is not relied on.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));  // once each
  for (std::string id : {"c1", "c2", "c3", "c4", "c5"}) EXPECT_FALSE(run(handler_->clients()->contains(id))) << id;
}

// A client id is taken from the moment its request is being decided, not from its approval, so a
// second call with it is refused while the first is still pending.
TEST_F(SessionHostTest, DuplicateClientWhileDeciding) {
  start("s1");
  controller_->hold_client_decisions();
  RawCall first(socket_path(), std::string(session::kClientConnectionPath));
  ASSERT_TRUE(first.write(conn_info("c1", "s1")));
  // Without this wait the duplicate could reach the server first, and the wrong call would be
  // refused.
  ASSERT_TRUE(controller_->wait_pending("c1"));

  {
    platform::log::Capture logs;
    RawCall dup(socket_path(), std::string(session::kClientConnectionPath));
    dup.write(conn_info("c1", "s1"));
    auto st = dup.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(st.error_message(), "Client already connected");
    EXPECT_TRUE(logs.contains("Client c1 already connected"));
  }

  // A host disconnect while the user decides is seen after the approval.
  EXPECT_TRUE(run(handler_->clients()->disconnect("c1", "Disconnected by host")));
  // The disconnect was already accepted while the decision was pending. The reads below require
  // the approval first and the stored reason second, then the end of the stream.
  ASSERT_TRUE(controller_->decide("c1", true));
  session::ClientConnectionResponse approval;
  approval.payload = session::ClientApproval{true, "Connection approved"};
  EXPECT_EQ(first.read(), session::encode(approval));
  session::ClientConnectionResponse reason;
  reason.payload = session::DisconnectReasonText{"Disconnected by host"};
  EXPECT_EQ(first.read(), session::encode(reason));
  EXPECT_FALSE(first.read());
  EXPECT_TRUE(first.finish().ok());
  EXPECT_TRUE(controller_->wait_for("on_client_disconnect"));
  // The duplicate was turned away without asking the controller a second time.
  EXPECT_EQ(controller_->count("on_client_connect"), 1u);
}

// Separates requests an approved client's stream survives from the one that ends it. The log lines
// are checked last, once the disconnect report shows that all three requests have been handled.
TEST_F(SessionHostTest, ApprovedClientOddRequests) {
  start("s1");
  controller_->set_failure("on_client_state_changed", "busy");
  platform::log::Capture logs;
  RawCall call(socket_path(), std::string(session::kClientConnectionPath));
  ASSERT_TRUE(call.write(conn_info("c1", "s1")));
  // Takes the approval off the stream, so that the empty read further down can only mean the end
  // of the stream.
  ASSERT_TRUE(call.read());
  // A failing state callback and a second conn_info leave the call open...
  ASSERT_TRUE(call.write(wrap(0x12, bytes({0x10, 0x01}))));
  ASSERT_TRUE(call.write(conn_info("c1", "s1")));
  // ...an empty request ends it.
  ASSERT_TRUE(call.write(""));
  EXPECT_FALSE(call.read());
  EXPECT_TRUE(call.finish().ok());
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect"));
  EXPECT_TRUE(logs.contains("Error calling on_client_state_changed: busy"));
  EXPECT_TRUE(logs.contains("Received unexpected ConnInfo from client c1"));
  EXPECT_TRUE(logs.contains("Received empty payload from client c1"));
}

// A decision that fails is not treated as a denial: the call ends with INTERNAL, and no disconnect
// is reported, whereas a denied client does get one.
TEST_F(SessionHostTest, FailingDecisionIsRefusedAndNotReported) {
  start("s1");
  controller_->set_failure("on_client_connect", "no window");
  {
    platform::log::Capture logs;
    RawCall call(socket_path(), std::string(session::kClientConnectionPath));
    call.write(conn_info("c1", "s1"));
    auto st = call.finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "Error processing client connection");
    EXPECT_TRUE(logs.contains("Error calling on_client_connect: no window"));
  }
  EXPECT_FALSE(run(handler_->clients()->contains("c1")));
  // An absent callback cannot be waited for, so the test allows 100 ms for a wrong one to arrive
  // before it counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(controller_->count("on_client_disconnect"), 0u);
}

// A client that leaves before it is decided on must still be reported as disconnected, and its id
// must not stay taken.
TEST_F(SessionHostTest, ClientCancelledWhileDecidingIsReportedAndFreesItsId) {
  start("s1");
  controller_->hold_client_decisions();
  {
    RawCall call(socket_path(), std::string(session::kClientConnectionPath));
    ASSERT_TRUE(call.write(conn_info("c1", "s1")));
    ASSERT_TRUE(controller_->wait_pending("c1"));
  }  // the program cancels the call before the decision
  // The result is deliberately not asserted, because the call is already cancelled and the pending
  // decision may be gone with it.
  controller_->decide("c1", true);
  ASSERT_TRUE(controller_->wait_for("on_client_disconnect"));
  // The disconnect report may come before the id leaves the table, so this polls up to 100 times
  // at 10 ms, about one second, before the final check.
  for (int i = 0; i < 100 && run(handler_->clients()->contains("c1")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(run(handler_->clients()->contains("c1")));
}

}  // namespace
}  // namespace session_test
