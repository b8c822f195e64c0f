// The session sync against a scripted HTTP reply and a recording table.
#include <gtest/gtest.h>

#include "fakes.h"
#include "host/sync.h"
#include "platform/log.h"

using namespace host_test;

namespace {

struct SyncRun {
  std::vector<std::string> table_calls;
  std::vector<std::string> log;
  std::vector<FakeHttp::Call> http_calls;
};

// `sessions` is taken by reference so that a test can prepare the table and look at what is still
// running afterwards. The reply and the endpoints are the remaining inputs; the token is fixed.
SyncRun run_sync(FakeHttp::Answer answer, FakeSessions& sessions, std::string endpoint = "wss://b.example",
                 std::optional<std::string> http_endpoint = std::nullopt) {
  platform::log::Capture capture;
  platform::Runtime rt(1);
  FakeHttp http;
  http.set(std::move(answer));
  // The sync has finished when `get()` returns, so the calls and records collected below are
  // complete.
  run_on(rt, host::sync_active_sessions(http, endpoint, http_endpoint, "tok", sessions)).get();
  return {sessions.calls(), capture.messages("TarnWickV2::host::service"), http.calls()};
}

// Builds a reply with one entry per id, duplicates included. The ids go into the JSON unescaped,
// so they must not contain quotes or backslashes.
std::string body_with(std::vector<std::string> ids) {
  std::string data;
  for (const auto& id : ids) {
    if (!data.empty()) data += ",";
    data += R"({"id":")" + id + R"(","device_id":"d","owner_id":"o","started_at":"t","ended_at":"t2"})";
  }
  // `count` stays 0 however many entries follow. The tests still expect the entries to be acted
  // on, which shows that the number is required but not relied upon.
  return R"({"count":0,"data":[)" + data + "]}";
}

}  // namespace

// The table runs s2 and s3 while the backend names s1 twice and s2 once. So s3 is ended, s1 is
// started once despite the duplicate, and s2 is left alone.
TEST(SessionSync, EndsStaleFirstThenStartsMissingOnce) {
  FakeSessions sessions({"s2", "s3"});
  auto run = run_sync({200, body_with({"s1", "s1", "s2"})}, sessions);
  // The second "list" supplies the local number in the closing log record.
  EXPECT_EQ(run.table_calls, (std::vector<std::string>{"list", "end s3", "start s1", "list"}));
  EXPECT_EQ(sessions.running(), (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "Syncing active sessions from https://b.example/api/host/active_sessions",
                         "Sync: ending stale local session s3", "Sync: starting missing session s1",
                         "Session sync complete. Remote: 2, Local (after sync): 2"}));
  ASSERT_EQ(run.http_calls.size(), 1u);
  EXPECT_EQ(run.http_calls[0].headers, (platform::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(run.http_calls[0].body, "");
  EXPECT_EQ(run.http_calls[0].timeout, std::chrono::milliseconds(10000));
}

// A valid reply with no entries is an instruction to end what runs locally, unlike a failed reply,
// which leaves the table untouched.
TEST(SessionSync, EmptyListEndsEverything) {
  FakeSessions sessions({"a", "b"});
  run_sync({200, body_with({})}, sessions);
  EXPECT_TRUE(sessions.running().empty());
}

// The default reply is enough here because the request is recorded whatever comes back. A derived
// base keeps the endpoint's path, and an explicit one keeps its trailing slash, which gives the
// double slash.
TEST(SessionSync, BaseUrl) {
  FakeSessions sessions;
  EXPECT_EQ(run_sync({}, sessions, "ws://h:1/x").http_calls.at(0).url, "http://h:1/x/api/host/active_sessions");
  EXPECT_EQ(run_sync({}, sessions, "ws://h:1", "https://api.example/").http_calls.at(0).url,
            "https://api.example//api/host/active_sessions");
}

TEST(SessionSync, FailuresChangeNothing) {
  struct Case {
    FakeHttp::Answer answer;
    std::string warning;
  };
  // The rows fail at successive stages: the request itself, the status, reading the body after a
  // 200, and parsing it. In the last row column 11 is the closing brace, where the missing `count`
  // becomes certain.
  const Case cases[] = {
      {{platform::fail("connection refused"), {}},
       "Failed to fetch active sessions: connection refused. Continuing without sync."},
      {{401, {}}, "Active sessions API returned status 401 Unauthorized. Continuing without sync."},
      {{500, {}}, "Active sessions API returned status 500 Internal Server Error. Continuing without sync."},
      {{200, platform::fail("operation timed out")},
       "Failed to parse active sessions response: operation timed out. Continuing without sync."},
      {{200, std::string(R"({"data":[]})")},
       "Failed to parse active sessions response: missing field `count` at line 1 column 11. Continuing without sync."},
  };
  for (const auto& c : cases) {
    FakeSessions sessions({"s1"});
    auto run = run_sync(c.answer, sessions);
    // Not even "list" was called, so the reply is judged before the table is consulted.
    EXPECT_TRUE(run.table_calls.empty()) << c.warning;
    ASSERT_EQ(run.log.size(), 2u) << c.warning;
    EXPECT_EQ(run.log[1], c.warning);
  }
}

// Replies no real backend sends: too many sessions to start, or nesting too
// deep to read. Nothing is ended or started on their word.
TEST(SessionSync, ImplausibleRepliesChangeNothing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) ids.push_back("n" + std::to_string(i));
  {
    FakeSessions sessions({"s1"});
    auto run = run_sync({200, body_with(ids)}, sessions);
    // The table is listed because the limit applies to sessions still to be started. The stale s1
    // survives, so the limit is checked before anything is ended.
    EXPECT_EQ(run.table_calls, (std::vector<std::string>{"list"}));
    EXPECT_EQ(sessions.running(), (std::set<std::string>{"s1"}));
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[1], "Active sessions response would start 65 sessions, more than 64. Continuing without sync.");
  }
  {
    // At the limit (and with one already running) everything is started.
    FakeSessions sessions({"n0", "n1"});
    // The list now holds 66 ids, of which n0 and n1 already run. That leaves 64 to start, exactly
    // the limit.
    ids.push_back("n65");
    run_sync({200, body_with(ids)}, sessions);
    EXPECT_EQ(sessions.running().size(), 66u);
  }
  {
    FakeSessions sessions({"s1"});
    // The text before the brackets is 18 characters long, so the error at column 146 falls on the
    // 128th opening bracket.
    const std::string deep = R"({"count":0,"data":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto run = run_sync({200, deep}, sessions);
    EXPECT_TRUE(run.table_calls.empty());
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[1],
              "Failed to parse active sessions response: recursion limit exceeded at line 1 column 146. "
              "Continuing without sync.");
  }
}

TEST(SessionSync, TableFailuresAreLoggedAndTheRestGoesOn) {
  // "gone" vanishes between the listing and its turn.
  struct Vanishing : FakeSessions {
    using FakeSessions::FakeSessions;
    // The base class does its part first and its result is dropped. The caller then gets
    // NotStarted, as if the session had ended by itself.
    Async<void> end_session(std::string id) override {
      co_await FakeSessions::end_session(id);
      co_return std::unexpected(session::SessionError::not_started());
    }
  } table({"gone"});
  table.fail_start("s1", session::SessionError::denied());
  auto run = run_sync({200, body_with({"s1", "s2"})}, table);
  auto has = [&](const std::string& m) { return std::find(run.log.begin(), run.log.end(), m) != run.log.end(); };
  EXPECT_TRUE(has("Sync: failed to end session gone: NotStarted"));
  EXPECT_TRUE(has("Sync: failed to start session s1: Denied"));
  // The refusal of s1 comes first in the reply's order and must not keep s2 from its turn.
  EXPECT_TRUE(has("Sync: starting missing session s2"));
  EXPECT_TRUE(table.running().contains("s2"));
}
