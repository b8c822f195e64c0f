// The compatibility check: making sure the executor service runs, then having
// the executor run the session program with "verify" (fake executor as a real
// process, the session program a script), and the reading of its states.
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>

#include "executor_env.h"
#include "manager_fixture.h"
#include "platform/log.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

namespace manager_test {
namespace {

namespace client = elevated_executor::client;
// Log target by which both the warnings of the check and the state messages of a run are picked
// out of the captured records.
constexpr const char* kTarget = "vexaloft_host_v2_lib::service";

// Points the fake application at the folders of a private executor world, so the check under test
// starts real processes while its waits run on the manual clock. Time moves only when a test
// advances it.
class VerifyTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    app->resource = env.res();
    app->logs = env.logs();
  }
  // Writes the script to the path the check resolves from `app->resource`. Its exit code is what
  // the executor reports, so "exit 3\n" gives "exited with code 3".
  void session_program(const std::string& script) {
    write_executable(env.res() / "TarnWick.exe", "#!/bin/sh\n" + script);
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (auto& r : logs.records())
      if (r.target == kTarget && r.level == spdlog::level::warn) out.push_back(r.message);
    return out;
  }
  // Cuts each line after its first "] ", so "[x] abc" becomes "abc" and tests needn't know the
  // varying prefix. A missing log file reads as empty text and gives no lines.
  std::vector<std::string> status_log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(env.logs() / "executor-status.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("] ") + 2));
    return lines;
  }
  // Lets the n-th 3 s pause run out once it is parked.
  void pass_pause(std::size_t n) {
    // Polls in real time for at most 2000 * 5 ms = 10 s. `n` counts the 3 s sleeps since the start
    // of the test, not since the last call, so a test passes 1, then 2. Requiring exactly one
    // parked sleeper as well keeps the clock still until the pause is the only wait left.
    for (int i = 0; i < 2000; ++i) {
      auto sleeps = clock->sleeps();
      if (std::count(sleeps.begin(), sleeps.end(), platform::Clock::duration(3s)) >= static_cast<long>(n) &&
          clock->sleepers() == 1) {
        clock->advance(3s);
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    // FAIL returns from this helper only; the calling test goes on to its own bounded wait.
    FAIL() << "pause " << n << " never started";
  }

  // Destroyed before the members of the base class, so the service is uninstalled while the
  // runtime, clock and application still exist.
  ExecutorEnv env;
  platform::log::Capture logs;
};

TEST_F(VerifyTest, RunningServiceAndCompatibleProgram) {
  env.install();
  session_program("exit 0\n");
  // Nobody advances the clock here, so this also shows that the first attempt passes: a 3 s pause
  // would never end and `run` would throw after 30 s.
  EXPECT_EQ(run(svc::verify_compatibility(app, env.deps)).value(), 0);
  EXPECT_TRUE(warnings().empty());

  const auto lines = status_log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "ensure_service_running: exe='" + env.exe().string() + "' name='" + kServiceName + "' pipe='" +
                          kExecutorPipe + "'");
  EXPECT_TRUE(lines[1].starts_with("service_status: ")) << lines[1];
  EXPECT_EQ(lines[2], "ensure_service_running: detected status=Running");
  EXPECT_EQ(lines[3], "ensure_service_running: branch=Running (no-op, no UAC)");

  // The whole file is parsed as one JSON value, which works only if the executor recorded exactly
  // one request.
  const auto request = nlohmann::json::parse(read_text(env.requests()));
  EXPECT_EQ(request["program"], (env.res() / "TarnWick.exe").string());
  EXPECT_EQ(request["args"], nlohmann::json::array({"verify"}));
  EXPECT_EQ(request["mode"], 2);
  EXPECT_EQ(request["param"], 0);
  EXPECT_EQ(request["flag"], true);
}

TEST_F(VerifyTest, StoppedServiceIsStartedAndMissingOneInstalled) {
  session_program("exit 0\n");
  env.install();
  ASSERT_EQ(env.command({"stop", "--name", kServiceName}), 0);
  ASSERT_TRUE(run(svc::ensure_service_running(app, env.deps)).has_value());
  EXPECT_EQ(status_log().at(3), "ensure_service_running: branch=Stopped -> start via admin (UAC runas)");
  // The start command may return before the pipe accepts connections; waiting here lets the
  // uninstall below meet a serving executor.
  ASSERT_TRUE(env.wait_serving());

  ASSERT_EQ(env.command({"uninstall", "--name", kServiceName}), 0);
  // With the earlier lines gone, index 3 is the branch line of the second call and the size check
  // below counts that call alone.
  std::filesystem::remove(env.logs() / "executor-status.log");
  ASSERT_TRUE(run(svc::ensure_service_running(app, env.deps)).has_value());
  EXPECT_EQ(status_log().at(3), "ensure_service_running: branch=NotInstalled -> install via admin (UAC runas)");
  ASSERT_TRUE(env.wait_serving());
  EXPECT_EQ(status_log().size(), 4u);  // the state is not queried again
}

TEST_F(VerifyTest, FailedInstallStopsTheCheckBeforeAnyAttempt) {
  ::setenv("FAKE_EXECUTOR_FAIL", "install", 1);
  auto r = run(svc::verify_compatibility(app, env.deps));
  ASSERT_FALSE(r.has_value());
  // The same failure, reached without the check around it, gives the expected error: the check
  // must hand it on unchanged.
  auto direct = run(svc::ensure_service_running(app, env.deps));
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_FALSE(std::filesystem::exists(env.requests()));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(VerifyTest, IncompatibleProgramFailsThreeTimesThreeSecondsApart) {
  env.install();
  session_program("exit 3\n");
  // Started without waiting, since the check can finish only if this thread moves the clock
  // through its pauses.
  auto f = start(svc::verify_compatibility(app, env.deps));
  pass_pause(1);
  pass_pause(2);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().error().text(), "exited with code 3");
  EXPECT_EQ(warnings(), (std::vector<std::string>{"verify attempt 1/3 failed: exited with code 3",
                                                  "verify attempt 2/3 failed: exited with code 3",
                                                  "verify attempt 3/3 failed: exited with code 3"}));
  // Three attempts have two pauses between them and none after the last. Each attempt also starts
  // a 60 s limit, which never runs out here because the clock moves just 2 * 3 s = 6 s.
  auto sleeps = clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), platform::Clock::duration(3s)), 2);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), platform::Clock::duration(60s)), 3);
}

TEST_F(VerifyTest, UnreachableExecutorFailsEveryConnect) {
  ::setenv("FAKE_EXECUTOR_SERVE", "0", 1);  // installed and Running, but nobody serves the pipe
  // `env.install()` would wait for the pipe and throw, so the command is run directly.
  ASSERT_EQ(env.command({"install", "--pipe-path", kExecutorPipe, "--name", kServiceName}), 0);
  auto f = start(svc::verify_compatibility(app, env.deps));
  pass_pause(1);
  pass_pause(2);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // A future gives its result once, so the text is kept for the comparison with the last warning
  // below.
  const auto error = f.get().error().text();
  EXPECT_TRUE(error.starts_with("TransportError(")) << error;
  const auto w = warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2], "verify attempt 3/3 failed to connect to executor: " + error);
}

TEST_F(VerifyTest, TimedOutAttemptCancelsItsRunAndTheNextOneCounts) {
  env.install();
  // The first run hangs (and leaves its pid); later runs pass.
  const auto pid_file = env.root / "verify.pid";
  // `exec` replaces the shell and keeps its process id, so the id in the file is that of the
  // hanging sleep. Later runs find the file and exit with 0.
  session_program("if [ ! -e '" + pid_file.string() + "' ]; then echo $$ > '" + pid_file.string() +
                  "'; exec sleep 600; fi\nexit 0\n");
  auto f = start(svc::verify_compatibility(app, env.deps));
  pid_t pid = 0;
  for (int i = 0; i < 2000 && !pid; ++i) {
    std::this_thread::sleep_for(5ms);
    // A file that is missing or still empty leaves `pid` at 0, and the loop tries again.
    std::istringstream(read_text(pid_file)) >> pid;
  }
  ASSERT_GT(pid, 0);
  // The 60 s limit must be parked before the clock moves, or the advance could miss it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);
  pass_pause(1);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().value(), 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{"verify attempt 1/3 failed: verification timed out after 60s"});
  // The abandoned call was cancelled: the executor ended the hanging program
  // (ended counts, reaped or not; a busy machine may take a while).
  const auto ended = [pid] {
    // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
    // is not yet reaped still answers, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two characters after the last ')'; searching from the end copes with
    // a program name that contains one. In "42 (sleep) Z" the bracket is at index 9 and the state
    // at 11. If the process vanishes before the read, the text is empty and the next poll settles
    // it.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ResolveSessionExecutable, DropsTheLongPathPrefixOnly) {
  FakeApp app;
  app.resource = std::filesystem::path(R"(\\?\/opt/app)");
  EXPECT_EQ(svc::resolve_session_executable(app).value(), "/opt/app/TarnWick.exe");
  app.resource = std::filesystem::path("/opt/app");
  EXPECT_EQ(svc::resolve_session_executable(app).value(), "/opt/app/TarnWick.exe");
  app.resource = platform::fail("no resources");
  EXPECT_EQ(svc::resolve_session_executable(app).error().text(), "no resources");
}

// An executor that answers with a scripted stream.
class ScriptedExecutor final : public client::ExecutorApi {
 public:
  using Item = platform::grpc_bridge::ReadResult<executor::StartServiceResponse>;
  class Stream final : public client::StartServiceStream {
   public:
    explicit Stream(std::deque<Item> items) : items_(std::move(items)) {}
    awaitable<Item> read() override {
      // An empty optional marks the normal end of the stream, as opposed to an unexpected status,
      // which is a failed read.
      if (items_.empty()) co_return std::optional<executor::StartServiceResponse>();
      auto i = std::move(items_.front());
      items_.pop_front();
      co_return i;
    }
    void cancel() override {}

   private:
    std::deque<Item> items_;
  };

  // When set, the call itself fails and no stream is ever opened.
  std::optional<grpc::Status> refuse;
  std::deque<Item> items;
  awaitable<client::StartServiceResult> start_service(executor::StartServiceRequest) override {
    if (refuse) co_return std::unexpected(*refuse);
    // The stream gets its own copy of the script, so reading it does not use up `items`.
    co_return std::make_unique<Stream>(items);
  }
};

// Takes the state as a plain number so that a test can send one the enum doesn't name, such as 7.
// Without `error` the field stays unset.
executor::StartServiceResponse response(int state, int exit_code = 0, std::optional<std::string> error = {}) {
  executor::StartServiceResponse r;
  r.set_state(static_cast<executor::ServiceState>(state));
  r.set_exit_code(exit_code);
  if (error) r.set_error(*error);
  return r;
}

TEST(RunVerification, ReadsTheProgramsStates) {
  // Plays one script on a fresh executor and blocks until the verdict, so no case sees leftovers
  // of another.
  auto read = [](std::deque<ScriptedExecutor::Item> items) {
    ScriptedExecutor ex;
    ex.items = std::move(items);
    return platform::block_on(svc::run_verification(ex, "/opt/app/TarnWick.exe"));
  };
  platform::log::Capture logs;
  // An unknown state counts as Running; exit 0 passes.
  EXPECT_TRUE(read({response(7), response(0), response(1, 0)}).has_value());
  // Checked before the next script runs, while the capture holds the messages of the first one
  // alone: 7 and 0 both read as Running, 1 as Exited.
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"state updated: Running", "state updated: Running", "state updated: Exited"}));
  // The stream ends without an outcome: success.
  EXPECT_TRUE(read({response(0)}).has_value());
  EXPECT_EQ(read({response(0), response(1, 3)}).error().text(), "exited with code 3");
  EXPECT_EQ(read({response(2, 0, "no GPU")}).error().text(), "no GPU");
  EXPECT_FALSE(read({response(2)}).has_value());  // Failed without a text still fails
  EXPECT_TRUE(read({response(3), response(1, 0)}).has_value());  // Restarting: keep reading
  // A stream that breaks after Running is a failure, unlike one that simply ends.
  EXPECT_EQ(read({response(0), std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "broken"))}).error().text(),
            "status: Internal, message: \"broken\"");

  // A refused call is reported in the same form as a broken stream, with the status code by name
  // and the message in quotes.
  ScriptedExecutor refusing;
  refusing.refuse = grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: gone");
  EXPECT_EQ(platform::block_on(svc::run_verification(refusing, "p")).error().text(),
            "status: Unknown, message: \"Service was not ready: gone\"");
}

}  // namespace
}  // namespace manager_test
