// The session table and its supervisors with real peers: the fake executor
// starts the fake session program, which identifies itself over the session's
// pipe; runs end and restart, actions reach the program's clients, ending a
// session winds it down once, and failed starts back off.
#include <signal.h>

#include "peers_fixture.h"

namespace peers_test {
namespace {

using Strings = std::vector<std::string>;

const Json kInit = {{"event", "init"}};
const Strings kStarting = {"s1", "Starting", "Stopped", "Stopped"};
const Strings kEnded = {"s1", "Ended", "Stopped", "Stopped"};

bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

std::size_t count_of(const std::vector<Strings>& states, const Strings& want) {
  return static_cast<std::size_t>(std::count(states.begin(), states.end(), want));
}

TEST_F(PeersTest, ProgramIdentifiesRunsAndIsRestartedAtOnceAfterEachEnd) {
  auto clock = std::make_shared<platform::ManualClock>();
  auto m = make(clock);
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));

  // Run 1: the program identifies itself and reports its state.
  const int r1 = wait_run(1);
  ASSERT_NE(r1, 0);
  ASSERT_TRUE(wait_event(r1, kInit));
  ASSERT_TRUE(controller_->wait_for("on_session_state_changed", 2));
  EXPECT_EQ(states()[0], kStarting);
  EXPECT_EQ(states()[1], (Strings{"s1", "Connected", "Running", "Running"}));
  const auto req = request_log().at(0);
  EXPECT_EQ(req["program"], (dir_ / "session.sh").string());
  EXPECT_EQ(req["args"], (Json{"session", "--pipe_path", kPipePrefix + "s1", "--session", "s1"}));
  EXPECT_EQ(req["mode"], 2);
  EXPECT_EQ(req["flag"], false);
  EXPECT_TRUE(wait_log("Session IPC connected successfully"));
  ASSERT_TRUE(connect_client(r1, "c1"));

  // The program exits: its client is gone and the next request follows at
  // once: the sleep after run 1's identification deadline is the next
  // attempt's deadline, not a pause.
  command(r1, Json{{"op", "exit"}, {"code", 3}});
  ASSERT_TRUE(eventually([&] { return requests() >= 2 && clock->sleeps().size() >= 2; }));
  EXPECT_EQ(clock->sleeps().at(1), std::chrono::seconds(50));
  EXPECT_GE(count_logs("Session process exited. restarting session"), 1u);
  // The exit and the closed connection race; either ends the run.
  EXPECT_GE(count_logs("Session process exited unexpectedly. Exiting SessionInner loop") +
                count_logs("Session IPC connection ended unexpectedly. Exiting SessionInner loop"),
            1u);
  EXPECT_TRUE(controller_->wait_for("on_client_disconnect"));
  EXPECT_EQ(controller_->calls("on_client_disconnect").at(0).args, (Strings{"c1", "s1"}));

  // A later run: the program closes its service stream while a client is
  // connected; the client is told "Session ended" and the session restarts.
  const int r2 = bring_up(*clock, "s1", 2);
  ASSERT_NE(r2, 0);
  ASSERT_TRUE(connect_client(r2, "c2"));
  const auto before = requests();
  command(r2, Json{{"op", "close"}});
  ASSERT_TRUE(wait_event(r2, Json{{"event", "disconnect_reason"}, {"client", "c2"}, {"reason", "Session ended"}}));
  ASSERT_TRUE(eventually([&] { return requests() > before; }));
  EXPECT_TRUE(logs_.contains("Session IPC connection ended unexpectedly. Exiting SessionInner loop"));
  EXPECT_GE(count_logs("Session process exited. restarting session"), 2u);
  // The dropped stream made the executor end that run's process.
  EXPECT_TRUE(eventually([&] { return process_gone(r2); }));

  // Starting is reported once per session, not per run; nothing ended yet.
  EXPECT_EQ(count_of(states(), kStarting), 1u);
  EXPECT_EQ(count_of(states(), kEnded), 0u);
  EXPECT_EQ(*run(m->list_sessions()), Strings{"s1"});
}

TEST_F(PeersTest, ActionsReachTheRightClientAndEndingWindsTheSessionDownOnce) {
  auto clock = std::make_shared<platform::ManualClock>();
  auto m = make(clock);
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));
  const int a = bring_up(*clock, "s1", 1);
  ASSERT_NE(a, 0);
  ASSERT_TRUE(run(m->start_session("s2")));
  const int b = bring_up(*clock, "s2", 1);
  ASSERT_NE(b, 0);
  // The same client id in both sessions, and a second client in s1.
  ASSERT_TRUE(connect_client(a, "c1"));
  ASSERT_TRUE(connect_client(a, "c2"));
  ASSERT_TRUE(connect_client(b, "c1"));

  ASSERT_TRUE(run(m->disconnect_client("s1", "c1", "Disconnected by host")));
  ASSERT_TRUE(wait_event(a, Json{{"event", "disconnect_reason"}, {"client", "c1"}}));
  EXPECT_EQ(count_events(a, Json{{"event", "disconnect_reason"}, {"client", "c1"}, {"reason", "Disconnected by host"}}),
            1u);
  // An unknown client is not the caller's error; the supervisor logs it.
  ASSERT_TRUE(run(m->disconnect_client("s1", "nobody", "Disconnected by host")));
  ASSERT_TRUE(wait_log(R"(disconnect_client action failed: ClientNotFound("nobody"))"));
  EXPECT_EQ(count_events(a, Json{{"event", "disconnect_reason"}, {"client", "c2"}}), 0u);
  EXPECT_EQ(count_events(b, Json{{"event", "disconnect_reason"}}), 0u);

  // Ending s1: its remaining client hears "Session ended", the program's
  // service stream ends with the pipe server, the executor's stream is dropped.
  const auto before = requests();
  ASSERT_TRUE(run(m->end_session("s1")));
  EXPECT_EQ(*run(m->list_sessions()), Strings{"s2"});
  ASSERT_TRUE(wait_event(a, Json{{"event", "disconnect_reason"}, {"client", "c2"}, {"reason", "Session ended"}}));
  ASSERT_TRUE(wait_event(a, Json{{"event", "session_end"}}));
  EXPECT_TRUE(eventually([&] { return process_gone(a); }));
  ASSERT_TRUE(eventually([&] { return count_of(states(), kEnded) == 1; }));
  EXPECT_TRUE(wait_log("Session process canceled. Exiting SessionInner loop"));
  EXPECT_EQ(count_logs("Session process canceled. Exiting session loop"), 1u);
  EXPECT_EQ(controller_->calls("on_session_end"), (std::vector<fakes::RecordingController::Call>{{"on_session_end", {"s1"}}}));
  // s2 and its client are untouched, and s1 does not start again.
  EXPECT_EQ(count_events(b, Json{{"event", "disconnect_reason"}}), 0u);
  EXPECT_EQ(count_events(b, Json{{"event", "session_end"}}), 0u);
  EXPECT_EQ(count_of(states(), Strings{"s2", "Ended", "Stopped", "Stopped"}), 0u);
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(count_of(states(), kEnded), 1u);

}

// A disconnect that waits for room in the queue of a session still starting
// (its program never identifies itself, so nothing takes actions) fails once
// the session's supervisor has ended, instead of waiting for ever.
TEST_F(PeersTest, DisconnectWaitingForRoomFailsOnceTheSessionLoopHasEnded) {
  program_env("export FAKE_SESSION_HOLD_INIT=1");
  auto clock = std::make_shared<platform::ManualClock>();
  auto m = make(clock);
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(run(m->disconnect_client("s1", "c" + std::to_string(i), "Disconnected by host")));
  auto waiting = platform::asio::co_spawn(rt_.executor(), m->disconnect_client("s1", "c16", "Disconnected by host"),
                                          platform::asio::use_future);
  ASSERT_TRUE(run(m->end_session("s1")));
  // The attempt under way ends at its deadline: the clock is moved past it.
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::seconds(50));
    return waiting.wait_for(0s) == std::future_status::ready;
  }));
  const auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(Other("Session loop closed before action was delivered"))");
  EXPECT_EQ(run(m->disconnect_client("s1", "c1", "Disconnected by host")).error().debug(), "NotStarted");
}

TEST_F(PeersTest, SilentProgramTimesOutAtTheDeadlineAndAnEndedSessionMakesNoMoreAttempts) {
  program_env("export FAKE_SESSION_HOLD_INIT=1");
  auto clock = std::make_shared<platform::ManualClock>();
  auto m = make(clock);
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));
  // The attempt whose program runs (an attempt that the executor's stream
  // ends at once fails on its own and only adds a pause).
  int r1 = 0;
  for (int i = 0; i < 5 && !r1; ++i) {
    if (!eventually([&] { return !runs().empty(); }, 3s)) clock->advance(std::chrono::milliseconds(1500));
    else r1 = runs()[0];
  }
  ASSERT_NE(r1, 0);
  ASSERT_TRUE(wait_event(r1, Json{{"event", "started"}}));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && clock->sleeps().back() == 50s; }));
  const auto attempts = requests();
  const auto sleeps = clock->sleeps().size();
  clock->advance(std::chrono::seconds(49));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(logs_.contains(
      R"(Failed to start session: InitializationTimeout("Timed out waiting for session process to initialize."))"));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_log(
      R"(Failed to start session: InitializationTimeout("Timed out waiting for session process to initialize."))"));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && clock->sleeps().size() == sleeps + 1; }))
      << clock->sleepers() << " " << clock->sleeps().size();
  EXPECT_EQ(clock->sleeps().back(), std::chrono::milliseconds(1500));
  // The failed attempt let go of the executor's stream, which ended that run.
  EXPECT_TRUE(eventually([&] { return process_gone(r1); }));
  EXPECT_EQ(*run(m->list_sessions()), Strings{"s1"});
  EXPECT_EQ(requests(), attempts);

  // Ended during the pause: the supervisor ends at once, without a further
  // attempt (the clock is not moved on).
  ASSERT_TRUE(run(m->end_session("s1")));
  ASSERT_TRUE(eventually([&] { return count_of(states(), kEnded) == 1; }));
  EXPECT_TRUE(logs_.contains("Session process canceled. Exiting session loop"));
  EXPECT_EQ(requests(), attempts);
  EXPECT_EQ(count_of(states(), kStarting), 1u);
}

TEST_F(PeersTest, WrongIdentificationFailsTheAttemptWithAHandshakeError) {
  program_env("export FAKE_SESSION_INIT_ID=someone-else");
  auto clock = std::make_shared<platform::ManualClock>();
  auto m = make(clock);
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));
  const auto failed = R"(Failed to start session: HandshakeError("Handshake channel closed"))";
  // An attempt that the executor's stream ends at once fails on its own;
  // moving past its pause lets the next attempt come.
  // The while is long against a program's start on a loaded machine.
  for (int i = 0; i < 5 && !eventually([&] { return logs_.contains(failed); }, 10s); ++i)
    clock->advance(std::chrono::seconds(50));
  ASSERT_TRUE(logs_.contains(failed));
  // The pause follows: a sleep shorter than the identification deadline.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && clock->sleeps().back() < 50s; }));
}

// Real time, once: a program that cannot be started is retried after 1.5 s;
// ending the session during the next pause ends the supervisor at once,
// without a further attempt.
TEST_F(PeersTest, ProgramThatFailsToStartIsRetriedAfterTheFirstPause) {
  auto m = make(platform::steady_clock(), (dir_ / "missing" / "session").string());
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->start_session("s1")));
  ASSERT_TRUE(eventually([&] { return requests() >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return requests() >= 2; }));
  const auto second = std::chrono::steady_clock::now();
  // Polling blurs both ends by one poll interval.
  EXPECT_GE(second - first, std::chrono::milliseconds(1400));
  const auto failed = R"(Failed to start session: Other("Session process failed to start."))";
  // Ended during the second pause, not during the second attempt.
  ASSERT_TRUE(eventually([&] { return count_failures() == 2; }));
  ASSERT_TRUE(run(m->end_session("s1")));
  ASSERT_TRUE(eventually([&] { return count_of(states(), kEnded) == 1; }));
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(count_failures(), 2u);
  EXPECT_GE(count_logs(failed), 1u);
  EXPECT_EQ(count_logs("Session process canceled. Exiting session loop"), 1u);
}

}  // namespace
}  // namespace peers_test
