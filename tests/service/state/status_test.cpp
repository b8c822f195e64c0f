/*
 * Covers the host state shown to the window and the slot that holds the running service. The state
 * is edited under a write guard and turned into JSON, either through a snapshot or straight from
 * the live state, and both ways must give the same text. Uptimes come from a monotonic clock and
 * event times from a wall clock, both set by the fixture, so the expected numbers are exact. The
 * slot tests count destroyed handles to see when a service is stopped, and follow which generation
 * counts as current.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "src/service/status.h"
#include "tests/fakes/fake_app.h"

namespace vexaloft_host_v2_lib::service {
namespace {

using namespace std::chrono_literals;
using TarnWickV2::host::ConnectionState;
using TarnWickV2::host::MediaState;

// Keeps the two clocks apart: mono drives uptimes, wall stamps events. The state's callback reads
// wall through this, so a Fixture has to stay in place while its state is in use.
struct Fixture {
  // Declared before state, whose initialiser uses it; members are built in the order of
  // declaration.
  std::shared_ptr<platform::ManualClock> mono = std::make_shared<platform::ManualClock>();
  // 123 ms past a whole second, so a stamp cut to seconds would show in the expected text.
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'123)};
  std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
  std::shared_ptr<SharedHostState> state =
      std::make_shared<SharedHostState>(mono, [this] { return wall; });
  Fixture() { app->states().manage(state); }
  // Runs f while the write guard is held. The guard goes when the coroutine ends, so the state can
  // be read again as soon as edit returns.
  template <class F>
  void edit(F&& f) {
    platform::block_on([&]() -> platform::awaitable<void> {
      auto g = co_await state->write();
      f(*g);
    }());
  }
};

// Empty lists must be written as [], not as null and not left out.
TEST(HostStatus, NewStateRepliesEmptyDisconnected) {
  Fixture fx;
  EXPECT_EQ(platform::block_on(get_host_status(fx.app)),
            R"({"connectionState":"disconnected","sessions":[],"pendingClients":[],"events":[]})");
}

// Absent names are written as null, and states the test leaves alone show their defaults,
// initializing for the session and stopped for audio. The comparison is on raw text, so a change
// in key order fails too.
TEST(HostStatus, SnapshotJsonHasEveryKeyInOrderWithNulls) {
  Fixture fx;
  // Moves the clock on first, so that a start 59.9 s back does not fall before the clock's own
  // beginning.
  fx.mono->advance(100s);
  fx.edit([&](HostState& s) {
    s.connection_state = ConnectionState::Connected;
    // An uptime of 59,900 ms must be shown as 59: seconds are cut, not rounded.
    SessionRecord rec{.id = "s1", .started_at = fx.mono->now() - 59900ms, .clients = {}};
    rec.video_state = MediaState::Running;
    rec.clients["c1"] = ClientRecord{{"c1", "Ann", std::nullopt, "p.png"}, 2, ConnectionState::Connected};
    s.sessions.insert_or_assign(rec);
    s.pending_clients["c2"] = PendingClientRecord{{"c2", std::nullopt, "Lee", std::nullopt}, "s1", 1'700'000'005'123};
    s.push_event("session_start", "Session s1 started");
  });
  EXPECT_EQ(platform::block_on(get_host_status(fx.app)),
            R"({"connectionState":"connected","sessions":[{"id":"s1","uptimeSeconds":59,)"
            R"("connectionState":"initializing","videoState":"running","audioState":"stopped","clients":[)"
            R"({"id":"c1","firstName":"Ann","lastName":null,"profilePic":"p.png","connectionState":"connected",)"
            R"("numGamepads":2}]}],"pendingClients":[{"id":"c2","sessionId":"s1","firstName":null,)"
            R"("lastName":"Lee","profilePic":null,"expiresAtMs":1700000005123}],"events":[)"
            R"({"timestampMs":1700000000123,"kind":"session_start","message":"Session s1 started"}]})");
}

// Publication writes straight from the live state; the text must be the
// snapshot's, byte for byte, whatever the state holds.
TEST(HostStatus, LiveTextEqualsTheSnapshotText) {
  HostState s;
  // Read once and given to both writers; two readings could fall on either side of a full second
  // and make the uptimes differ.
  const auto now = s.monotonic_clock()->now();
  s.connection_state = ConnectionState::Connected;
  // Session i starts 7 * i seconds back and has i clients, which gives uptimes of 0, 7 and 14 with
  // no, one and two clients.
  for (int i = 0; i < 3; ++i) {
    SessionRecord rec{.id = "s" + std::to_string(i), .started_at = now - std::chrono::seconds(7 * i), .clients = {}};
    rec.audio_state = MediaState::Running;
    for (int c = 0; c < i; ++c) {
      const std::string id = rec.id + "c" + std::to_string(c);
      // Client s2c1 has a name with a quote and a byte that is not UTF-8, so both writers must
      // escape and replace alike; clients numbered 0 have no first name.
      rec.clients[id] = ClientRecord{{id, c ? std::optional<std::string>("A\"\xff") : std::nullopt, "L", std::nullopt}, 1u,
                                     ConnectionState::Connected};
    }
    s.sessions.insert_or_assign(rec);
  }
  // Starts 5 s after now, a case in which both writers must agree on the uptime as well.
  s.sessions.insert_or_assign(SessionRecord{.id = "later", .started_at = now + 5s, .clients = {}});
  s.pending_clients["p"] = PendingClientRecord{{"p", "\n", std::nullopt, "x"}, "s1", 9};
  s.push_event("k", "m");
  EXPECT_EQ(host_status_json_at(s, now), host_status_json(s.snapshot_at(now)));
  // These states hold no sessions, so the different moments at which they are built cannot show in
  // the texts.
  EXPECT_EQ(host_status_json(HostState()), host_status_json(HostState().snapshot()));

  // Each session keeps its own text; every kind of edit must leave it current.
  const std::function<void(SessionTable&)> edits[] = {
      [](SessionTable& t) { EXPECT_TRUE(t.edit("s1", [](SessionRecord& r) { r.video_state = MediaState::Running; })); },
      [](SessionTable& t) {
        // Adds a client whose id holds a backslash and erases another in the same edit, so both
        // changes have to show in the text at once.
        EXPECT_TRUE(t.edit("s2", [](SessionRecord& r) {
          r.clients["new\\"] = ClientRecord{{"new\\", "N", {}, {}}, 3u, ConnectionState::Reconnecting};
          r.clients.erase("s2c0");
        }));
      },
      [](SessionTable& t) { EXPECT_FALSE(t.edit("absent", [](SessionRecord& r) { r.id = "changed"; })); },
      [](SessionTable& t) { EXPECT_TRUE(t.erase("s0")); EXPECT_FALSE(t.erase("s0")); },
      [&](SessionTable& t) { t.insert_or_assign(SessionRecord{.id = "s1", .started_at = now - 3s, .clients = {}}); },
      [](SessionTable& t) { t.clear(); },
  };
  for (const auto& edit : edits) {
    edit(s.sessions);
    // Compared after each edit, so an outdated text is caught at the edit that left it behind.
    EXPECT_EQ(host_status_json_at(s, now), host_status_json(s.snapshot_at(now)));
  }
  // The table is empty after clear, so the bytes counted for kept texts must be back at zero. A
  // text not taken off the count when it was erased or replaced would show here.
  EXPECT_EQ(s.sessions.text_bytes(), 0u);
}

// The snapshot is taken 1 s after the sessions are filed. Starts 10 s and 2.5 s back give 11 and 3
// (3.5 cut), while the start 5 s ahead still lies 4 s in the future and gives 0.
TEST(HostStatus, UptimesShareOneInstantAndNeverGoNegative) {
  Fixture fx;
  fx.mono->advance(1000s);
  fx.edit([&](HostState& s) {
    s.sessions.insert_or_assign(SessionRecord{.id = "a", .started_at = fx.mono->now() - 10s, .clients = {}});
    s.sessions.insert_or_assign(SessionRecord{.id = "b", .started_at = fx.mono->now() - 2500ms, .clients = {}});
    s.sessions.insert_or_assign(SessionRecord{.id = "c", .started_at = fx.mono->now() + 5s, .clients = {}});  // later than now
  });
  fx.mono->advance(1s);
  auto snap = platform::block_on([&]() -> platform::awaitable<HostStateSnapshot> {
    // The snapshot is a value of its own, so it can be used after the read guard has gone at the
    // end of this expression.
    co_return (co_await fx.state->read())->snapshot();
  }());
  ASSERT_EQ(snap.sessions.size(), 3u);
  EXPECT_EQ(snap.sessions[0].uptime_seconds, 11u);
  EXPECT_EQ(snap.sessions[1].uptime_seconds, 3u);
  EXPECT_EQ(snap.sessions[2].uptime_seconds, 0u);
}

// New events go to the front. With 50 entries in the log, the next push drops the oldest: m1 goes
// and m2 becomes the last.
TEST(HostStatus, EventLogKeepsNewestFiftyNewestFirst) {
  HostState s;
  for (int i = 1; i <= 50; ++i) s.push_event("k", "m" + std::to_string(i));
  ASSERT_EQ(s.events.size(), 50u);
  EXPECT_EQ(s.events.front().message, "m50");
  EXPECT_EQ(s.events.back().message, "m1");
  std::string_view borrowed = "m51";
  s.push_event("k", borrowed);
  ASSERT_EQ(s.events.size(), 50u);
  EXPECT_EQ(s.events.front().message, "m51");
  EXPECT_EQ(s.events.back().message, "m2");
  auto snap = s.snapshot();
  ASSERT_EQ(snap.events.size(), 50u);
  EXPECT_EQ(snap.events.front().message, "m51");
}

// A time before the epoch gives 0 instead of a negative count, and fractions are cut:
// 1,999,999,999 ns gives 1999 ms.
TEST(HostStatus, TimestampsAreUnixMillisAndZeroBeforeEpoch) {
  using std::chrono::system_clock;
  struct Case {
    // The nanosecond rows convert to this type implicitly, which compiles only where the system
    // clock counts at least that finely.
    system_clock::duration since_epoch;
    UnixMillis want;
  } cases[] = {
      {std::chrono::nanoseconds(-1), 0},
      {-std::chrono::hours(24 * 365), 0},
      {system_clock::duration::zero(), 0},
      {std::chrono::nanoseconds(1'999'999'999), 1999},
      {std::chrono::seconds(1'700'000'000), 1'700'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_millis(system_clock::time_point(c.since_epoch)), c.want);
    auto wall = system_clock::time_point(c.since_epoch);
    // Sends the same instant through push_event, since event stamps must follow the same rule. The
    // callback reads wall by reference, so wall is declared before s.
    HostState s(platform::steady_clock(), [&] { return wall; });
    s.push_event("k", "m");
    EXPECT_EQ(s.events.front().timestamp_ms, c.want);
  }
}

// The JSON library throws by default on text that is not UTF-8, so one bad name could otherwise
// cost the whole reply. A bad sequence becomes U+FFFD and its valid neighbours stay: in
// B\xc3\x28ob the lone \xc3 is replaced and the ( after it is kept.
TEST(HostStatus, InvalidUtf8FromRemoteClientsIsReplacedNotThrown) {
  Fixture fx;
  fx.edit([](HostState& s) {
    s.pending_clients["c\xff"] = PendingClientRecord{
        {"c\xff", std::string("B\xc3\x28ob"), std::string("\xe2\x82"), {}}, "s", 1};
  });
  std::string json;
  ASSERT_NO_THROW(json = platform::block_on(get_host_status(fx.app)));
  auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["pendingClients"][0]["id"], "c\xef\xbf\xbd");
  EXPECT_EQ(parsed["pendingClients"][0]["firstName"], "B\xef\xbf\xbd(ob");
  // The pushed update must survive the same names and carry the same text as the direct reply.
  ASSERT_NO_THROW(platform::block_on(emit_status_update(fx.app)));
  ASSERT_EQ(fx.app->shown().size(), 1u);
  EXPECT_EQ(fx.app->shown()[0].text, json);
}

// Mixes quotes, a backslash, line and tab breaks, control bytes and multi-byte characters. The
// output is parsed back, so the form of the escapes is free as long as the value returns
// unchanged.
TEST(HostStatus, TextsAreEscapedAndRoundTrip) {
  const std::string tricky = "q\"b\\n\nt\tc\x01\x1f/\x7f \xc3\xa9\xf0\x9f\x8e\xae";
  HostStateSnapshot snap;
  snap.events.push_back(ActivityEvent{42, "kind", tricky});
  snap.pending_clients.push_back(PendingClientSnapshot{{tricky, tricky, {}, {}}, "s", 7});
  const auto parsed = nlohmann::json::parse(host_status_json(snap));
  EXPECT_EQ(parsed["events"][0]["message"], tricky);
  EXPECT_EQ(parsed["pendingClients"][0]["id"], tricky);
  EXPECT_EQ(parsed["pendingClients"][0]["firstName"], tricky);
  EXPECT_TRUE(parsed["pendingClients"][0]["lastName"].is_null());
  EXPECT_EQ(parsed["events"][0]["timestampMs"], 42u);
}

// A status update may fail without harm to its caller: when the app refuses the event, nothing is
// thrown and the number of shown events stays at 1.
TEST(HostStatus, EmitStatusUpdateSendsSnapshotAndIgnoresFailure) {
  Fixture fx;
  fx.edit([](HostState& s) { s.push_event("service_stopped", "Service stopped"); });
  platform::block_on(emit_status_update(fx.app));
  auto events = fx.app->shown();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "status-update");
  // The text as the snapshot wrote it: its key order reaches the window.
  EXPECT_EQ(events[0].text, platform::block_on(get_host_status(fx.app)));

  fx.app->failing_events.insert("status-update");
  EXPECT_NO_THROW(platform::block_on(emit_status_update(fx.app)));
  EXPECT_EQ(fx.app->shown().size(), 1u);
}

// The destructor does the counting, so the counter rises exactly when a handle is destroyed. It is
// held by reference and has to outlive the handle.
class CountingHandle final : public HostServiceHandle {
 public:
  explicit CountingHandle(int& stops, std::uint64_t generation = 0) : stops_(stops), generation_(generation) {}
  ~CountingHandle() override { ++stops_; }
  std::shared_ptr<SessionControl> session_control() override { return nullptr; }
  std::uint64_t generation() const override { return generation_; }

 private:
  int& stops_;
  std::uint64_t generation_;
};

// The slot owns at most one handle. Storing the second destroys the first by the time set_handle
// has finished, so first is 1 while second is still 0.
TEST(ServiceStatusSlot, HoldsOneHandleAndStopsTheOneItReplaces) {
  platform::block_on([]() -> platform::awaitable<void> {
    ServiceStatus status;
    // Declared after status and so destroyed before it; the slot has to be emptied before the test
    // ends, or the last handle would count into a variable that is gone.
    int first = 0, second = 0;
    EXPECT_FALSE(co_await status.is_running());
    co_await status.clear_handle();  // empty: nothing happens
    EXPECT_FALSE(co_await status.is_running());

    auto handle1 = std::make_unique<CountingHandle>(first);
    co_await status.set_handle(std::move(handle1));
    EXPECT_TRUE(co_await status.is_running());
    auto handle2 = std::make_unique<CountingHandle>(second);
    co_await status.set_handle(std::move(handle2));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(co_await status.is_running());

    co_await status.clear_handle();
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(co_await status.is_running());
  }());
}

// The newest host service is the current generation, until a handle is
// stored: of two overlapping starts, the one stored last runs, so it is current.
TEST(ServiceStatusSlot, TheStoredHandlesGenerationIsCurrent) {
  platform::block_on([]() -> platform::awaitable<void> {
    ServiceStatus status;
    int stops = 0;
    // A generation is current as soon as it is handed out, so b takes over from a before either
    // has a handle.
    const auto a = status.next_generation();
    EXPECT_TRUE(status.is_current(a));
    const auto b = status.next_generation();
    EXPECT_FALSE(status.is_current(a));
    EXPECT_TRUE(status.is_current(b));
    auto handle3 = std::make_unique<CountingHandle>(stops, b);
    co_await status.set_handle(std::move(handle3));
    // Stored second although a was handed out first, so the current generation goes back from b to
    // a.
    auto handle4 = std::make_unique<CountingHandle>(stops, a);
    co_await status.set_handle(std::move(handle4));
    EXPECT_TRUE(status.is_current(a));
    EXPECT_FALSE(status.is_current(b));
    // A handle without a generation changes nothing; neither does clearing.
    auto handle5 = std::make_unique<CountingHandle>(stops);
    co_await status.set_handle(std::move(handle5));
    co_await status.clear_handle();
    EXPECT_TRUE(status.is_current(a));
  }());
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::service
