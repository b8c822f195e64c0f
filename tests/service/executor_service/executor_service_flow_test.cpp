// The executor service flows against the fake executor as a real child
// process, with an elevation that runs it directly (or refuses).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/runtime.h"
#include "src/service/config_types.h"
#include "src/service/executor_service.h"
#include "support/peers.h"
#include "tests/fakes/fake_app.h"

namespace fs = std::filesystem;
namespace es = vexaloft_host_v2_lib::service::executor_service;
using es::ExecutorServiceStatus;
using platform::awaitable;
using vexaloft_host_v2_lib::AppContext;

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Executor";
// es::service_name and es::task_name form this name and the task path below from the identifier
// in.quillory.app, one joined with dots, the other with backslashes.
constexpr const char* kName = "Vexaloft.in.quillory.app.Executor";
constexpr const char* kTask = "Vexaloft\\in.quillory.app\\Executor";

using fakes::FakeApp;

// Runs the elevated command directly and records it; `refuse` stands for a
// dismissed prompt (pkexec's exit status 126).
class FakeElevation final : public platform::Elevation {
 public:
  bool refuse = false;
  std::vector<std::vector<std::string>> runs;
  awaitable<std::expected<int, platform::error_code>> run(std::vector<std::string> argv) override {
    // Recorded before the refusal is looked at, so a refused command counts as a run too.
    runs.push_back(argv);
    // A refusal is an ordinary exit code, not an error value. The flow itself has to turn a
    // non-zero code into a failure, whereas the unexpected branch below stands for a command that
    // could not be started.
    if (refuse) co_return 126;
    auto r = co_await platform::run_process(std::move(argv));
    if (!r) co_return std::unexpected(r.error());
    co_return r->exit_code;
  }
};

// Keeps the names it is asked to delete, in order, and touches no real scheduler.
class RecordingTasks final : public es::ScheduledTasks {
 public:
  std::vector<std::string> deleted;
  awaitable<void> delete_task(std::string name) override {
    deleted.push_back(std::move(name));
    co_return;
  }
};

// Gives an empty string when the file cannot be opened, so a log that was never written compares
// equal to an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_executable(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement. The script must be complete and no
  // longer open for writing before it is run, or Linux refuses to execute it.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// Gives each test its own folder, which holds the executor script, the fake's state and the status
// log. The state folder lies below root, so a test begins with no service installed, and one
// flow's effect is visible to the next flow in the same test.
class ExecutorServiceFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this array, so it has to be writable and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/execsvc-XXXXXX";
    root = mkdtemp(tmpl);
    // Only the resource folder is created here. The log folder set below does not exist yet, so
    // the first status line has to bring it into being.
    fs::create_directories(root / "res");
    // The resource folder's executor.exe is the fake executor; it finds its
    // generated code through PEERS_BUILD_DIR.
    support::export_peer_env();
    // With exec the Python process replaces the shell, so its output and exit status reach the
    // caller directly. The quoted "$@" keeps each argument whole.
    write_executable(exe(), "#!/bin/sh\nexec " + support::peer_python() + " " + support::peer_script("fake_executor") +
                                " \"$@\"\n");
    ::setenv("FAKE_EXECUTOR_STATE_DIR", (root / "state").c_str(), 1);
    ::unsetenv("FAKE_EXECUTOR_FAIL");
    ::unsetenv("FAKE_EXECUTOR_SERVE");
    app.resource = root / "res";
    app.logs = root / "data" / "in.quillory.app" / "logs";
    // The install command takes its pipe path from this registered configuration; without it the
    // flow ends with "executor not configured".
    app.states().manage(std::make_shared<vexaloft_host_v2_lib::service::ExecutorConfig>(
        vexaloft_host_v2_lib::service::ExecutorConfig{kPipe, "config.yaml"}));
    deps.elevation = elevation;
    deps.tasks = tasks;
    // A fixed clock gives every log line the same stamp, which lets the tests compare the whole
    // log text.
    deps.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  }
  void TearDown() override {
    ::unsetenv("FAKE_EXECUTOR_FAIL");
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root, ec);
  }

  fs::path exe() const { return root / "res" / "executor.exe"; }
  std::string log() const { return read_file(*app.logs / "executor-status.log"); }
  // Builds the line that one status query leaves in the log, for queries that print nothing to
  // stderr. For example, out "Stopped" and status "Stopped" give "exit=Some(0) stdout='Stopped'
  // stderr='' -> Stopped".
  std::string status_line(const std::string& out, const std::string& status, int exit = 0) const {
    return "[1700000000] service_status: name='" + std::string(kName) + "' exit=Some(" + std::to_string(exit) +
           ") stdout='" + out + "' stderr='' -> " + status + "\n";
  }
  // The first line of an install flow. It is written before the executor is queried, so it stands
  // alone in the log when the executor cannot be run.
  std::string installed_head() const {
    return "[1700000000] ensure_service_installed: exe='" + exe().string() + "' name='" + kName + "' pipe='" + kPipe +
           "'\n";
  }
  // Asks the executor directly, without elevation, so elevation->runs does not grow. The query
  // adds its own line to the log, which is why the tests clear the log before the next exact
  // comparison.
  ExecutorServiceStatus status() {
    auto s = platform::block_on(es::service_status(app, exe().string(), kName, deps));
    EXPECT_TRUE(s.has_value());
    return s.value_or(ExecutorServiceStatus::NotInstalled);
  }
  void clear_log() { fs::remove(*app.logs / "executor-status.log"); }

  fs::path root;
  FakeApp app;
  // Shared with deps, which the flows take by value: the copies still record into these two
  // objects, and the tests can read them afterwards.
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<RecordingTasks> tasks = std::make_shared<RecordingTasks>();
  es::ExecutorServiceDeps deps;
};

using Argv = std::vector<std::string>;

// Walks one service through its states: absent, running, stopped, running again, then uninstalled.
// Each step relies on the state the previous one left in the fake executor's folder, so the steps
// cannot be reordered.
TEST_F(ExecutorServiceFlows, InstallRunningStoppedAndUninstallPaths) {
  // First install on a machine without the service.
  ASSERT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
  EXPECT_EQ(log(), installed_head() + status_line("", "NotInstalled") +
                       "[1700000000] ensure_service_installed: detected status=NotInstalled\n"
                       "[1700000000] ensure_service_installed: branch=NotInstalled -> install via admin (install "
                       "self-starts)\n");
  // The scheduled task is deleted even though no service was there before.
  EXPECT_EQ(tasks->deleted, Argv{kTask});
  // One run, although the flow also queried the status: the query does not go through the
  // elevation.
  ASSERT_EQ(elevation->runs.size(), 1u);
  EXPECT_EQ(elevation->runs[0], (Argv{exe().string(), "install", "--pipe-path", kPipe, "--name", kName}));
  clear_log();
  // No start command was sent; installing alone leaves the service running.
  EXPECT_EQ(status(), ExecutorServiceStatus::Running);

  // Running: four lines, nothing started.
  clear_log();
  ASSERT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
  EXPECT_EQ(log(), installed_head() + status_line("Running", "Running") +
                       "[1700000000] ensure_service_installed: detected status=Running\n"
                       "[1700000000] ensure_service_installed: branch=Running (no-op)\n");
  EXPECT_EQ(elevation->runs.size(), 1u);
  // The second install flow deletes the task again although it had nothing to start, because the
  // deletion does not depend on the status found.
  EXPECT_EQ(tasks->deleted.size(), 2u);

  // Stop: one line, the elevated stop, no task deletion.
  clear_log();
  ASSERT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
  EXPECT_EQ(log(), "[1700000000] ensure_service_stopped: exe='" + exe().string() + "' name='" + kName + "'\n");
  EXPECT_EQ(elevation->runs.back(), (Argv{exe().string(), "stop", "--name", kName}));
  EXPECT_EQ(tasks->deleted.size(), 2u);
  EXPECT_EQ(status(), ExecutorServiceStatus::Stopped);

  // Stopped: the elevated start.
  clear_log();
  ASSERT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
  EXPECT_EQ(log(), installed_head() + status_line("Stopped", "Stopped") +
                       "[1700000000] ensure_service_installed: detected status=Stopped\n"
                       "[1700000000] ensure_service_installed: branch=Stopped -> start via regular (elevated ctx)\n");
  // Start names only the service. The pipe path is given once, at installation.
  EXPECT_EQ(elevation->runs.back(), (Argv{exe().string(), "start", "--name", kName}));
  EXPECT_EQ(status(), ExecutorServiceStatus::Running);

  // Uninstall, then again on a machine without the service: it still runs.
  for (int i = 0; i < 2; ++i) {
    clear_log();
    // Taken anew in each pass, so the check below demands exactly one more elevated command even
    // when the service is already gone.
    const auto runs = elevation->runs.size();
    ASSERT_TRUE(platform::block_on(es::uninstall_service_if_needed(app, deps)).has_value());
    EXPECT_EQ(log(), "[1700000000] uninstall_service_if_needed: exe='" + exe().string() + "' name='" + kName + "'\n");
    EXPECT_EQ(elevation->runs.size(), runs + 1);
    EXPECT_EQ(elevation->runs.back(), (Argv{exe().string(), "uninstall", "--name", kName}));
    EXPECT_EQ(tasks->deleted.back(), kTask);
    EXPECT_EQ(status(), ExecutorServiceStatus::NotInstalled);
  }
}

TEST_F(ExecutorServiceFlows, RefusedElevationAndFailingCommandsAreErrors) {
  // Install and then stop, so that the next install flow finds a stopped service and has to choose
  // the start branch.
  ASSERT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
  ASSERT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
  clear_log();

  elevation->refuse = true;
  auto r = platform::block_on(es::ensure_service_installed(app, deps));
  ASSERT_FALSE(r.has_value());
  // The fake elevation returned 126 as a plain exit code; the flow turned it into this error and
  // named the command that failed.
  EXPECT_EQ(r.error().text(), "executor start failed: exit status 126");
  // The status-log lines are written all the same.
  EXPECT_EQ(log(), installed_head() + status_line("Stopped", "Stopped") +
                       "[1700000000] ensure_service_installed: detected status=Stopped\n"
                       "[1700000000] ensure_service_installed: branch=Stopped -> start via regular (elevated ctx)\n");
  auto u = platform::block_on(es::uninstall_service_if_needed(app, deps));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "executor uninstall failed: exit status 126");
  // Stopping stays best effort.
  EXPECT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
  // None of the refused commands reached the executor, so the service is still as the set-up left
  // it.
  EXPECT_EQ(status(), ExecutorServiceStatus::Stopped);

  // The executor's own failure.
  elevation->refuse = false;
  ::setenv("FAKE_EXECUTOR_FAIL", "uninstall", 1);
  // The variable names the one command that fails, here with exit status 3. Each later setenv
  // replaces the name, so start and stop are tried separately.
  u = platform::block_on(es::uninstall_service_if_needed(app, deps));
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().text(), "executor uninstall failed: exit status 3");
  ::setenv("FAKE_EXECUTOR_FAIL", "start", 1);
  // The failed uninstall left the service installed and stopped, so this flow again takes the
  // start branch and meets the failure set for start.
  r = platform::block_on(es::ensure_service_installed(app, deps));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "executor start failed: exit status 3");
  ::setenv("FAKE_EXECUTOR_FAIL", "stop", 1);
  EXPECT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
}

TEST_F(ExecutorServiceFlows, MissingExecutor) {
  fs::remove(exe());
  auto r = platform::block_on(es::ensure_service_installed(app, deps));
  ASSERT_FALSE(r.has_value());
  // The error comes from the status query, before any elevation, and carries the system's text
  // alone. By then the first log line is written and the task is deleted, as the checks below
  // show.
  EXPECT_EQ(r.error().text(), "No such file or directory");
  EXPECT_EQ(log(), installed_head());
  EXPECT_EQ(tasks->deleted, Argv{kTask});
  EXPECT_TRUE(elevation->runs.empty());

  auto u = platform::block_on(es::uninstall_service_if_needed(app, deps));
  ASSERT_FALSE(u.has_value());
  // Uninstalling makes no status query first, so here it is the elevated command that fails to
  // start. The wording differs from "failed: exit status", which is used when the command ran and
  // returned a non-zero code.
  EXPECT_EQ(u.error().text(), "executor uninstall could not be run: No such file or directory");
  EXPECT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
}

TEST_F(ExecutorServiceFlows, UnresolvedPathOrConfigEndsBeforeAnyLine) {
  app.resource = platform::fail("cannot resolve resource folder");
  using Flow = awaitable<platform::Result<void>> (*)(AppContext&, es::ExecutorServiceDeps);
  // The three flows have the same signature, so one loop can show that each resolves the
  // executor's path before it logs, deletes a task or elevates.
  for (Flow flow : {Flow{&es::ensure_service_installed}, Flow{&es::uninstall_service_if_needed},
                    Flow{&es::ensure_service_stopped}}) {
    auto r = platform::block_on(flow(app, deps));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "cannot resolve resource folder");
  }
  EXPECT_FALSE(fs::exists(*app.logs / "executor-status.log"));
  EXPECT_TRUE(tasks->deleted.empty());
  EXPECT_TRUE(elevation->runs.empty());

  // Without a registered executor configuration there is no pipe to install with.
  FakeApp bare;
  // With a valid resource folder the path resolves, and the flow gets as far as looking for the
  // configuration.
  bare.resource = root / "res";
  bare.logs = app.logs;
  auto r = platform::block_on(es::ensure_service_installed(bare, deps));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "executor not configured");
}

TEST_F(ExecutorServiceFlows, UnwritableLogFolderChangesNoResult) {
  // A log folder below a plain file cannot be created, even as root.
  std::ofstream(root / "blocker") << "x";
  app.logs = root / "blocker" / "logs";
  EXPECT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
  EXPECT_EQ(status(), ExecutorServiceStatus::Running);
  EXPECT_TRUE(platform::block_on(es::ensure_service_stopped(app, deps)).has_value());
  EXPECT_TRUE(platform::block_on(es::uninstall_service_if_needed(app, deps)).has_value());
  // One run each for install, stop and uninstall. The status queries in between are not counted.
  EXPECT_EQ(elevation->runs.size(), 3u);
  // No log folder at all: likewise.
  app.logs.reset();
  // The service was uninstalled above, so this goes through the whole install branch again, now
  // with nowhere to log.
  EXPECT_TRUE(platform::block_on(es::ensure_service_installed(app, deps)).has_value());
}

TEST_F(ExecutorServiceFlows, StatusQueryReadsRealOutput) {
  // Another executor: carriage return, error text, invalid UTF-8, exit code.
  write_executable(exe(), "#!/bin/sh\nprintf 'Running\\r\\n'; printf ' \\377 denied\\n' >&2; exit 5\n");
  auto s = platform::block_on(es::service_status(app, exe().string(), kName, deps));
  ASSERT_TRUE(s.has_value());
  // The exit code 5 and the error text do not change the status; the trimmed standard output
  // decides it. Both are still logged, with white space trimmed from the ends and the byte 0xFF
  // shown as U+FFFD.
  EXPECT_EQ(*s, ExecutorServiceStatus::Running);
  EXPECT_EQ(log(), "[1700000000] service_status: name='" + std::string(kName) +
                       "' exit=Some(5) stdout='Running' stderr='\xEF\xBF\xBD denied' -> Running\n");
  clear_log();
  write_executable(exe(), "#!/bin/sh\nprintf '  \\n'; exit 1\n");
  s = platform::block_on(es::service_status(app, exe().string(), kName, deps));
  // The fallback differs from the expected value, so a query that returns an error fails the check
  // as well.
  EXPECT_EQ(s.value_or(ExecutorServiceStatus::Running), ExecutorServiceStatus::NotInstalled);
  EXPECT_EQ(log(), status_line("", "NotInstalled", 1));
}

TEST_F(ExecutorServiceFlows, ClockBefore1970AndPathPrefix) {
  es::append_executor_status(app, "early", [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(-3600));
  });
  es::append_executor_status(app, "late", deps.clock);
  // The time of one hour before 1970 is written as 0 and not as -3600, and the second line is
  // appended after the first.
  EXPECT_EQ(log(), "[0] early\n[1700000000] late\n");

  // A resource folder with the verbatim prefix loses it; one without is unchanged.
  app.resource = fs::path("\\\\?\\C:\\Apps\\Q");
  auto p = platform::block_on(es::executor_exe_path(app));
  ASSERT_TRUE(p.has_value());
  // The four characters of the verbatim prefix are gone. The last separator is a slash because the
  // file name is joined by the path rules of the system running the test.
  EXPECT_EQ(*p, "C:\\Apps\\Q/executor.exe");
  app.resource = root / "res";
  EXPECT_EQ(platform::block_on(es::executor_exe_path(app)).value_or(""), exe().string());
}

}  // namespace
