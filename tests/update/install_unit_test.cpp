// The pure parts of the update installation (argument string, request,
// status text) and InstallStatus bookkeeping, with a scripted response stream.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "fakes/fake_app.h"
#include "platform/cancel_signal.h"
#include "platform/log.h"
#include "support/process_runtime.h"
#include "support/run_task.h"
#include "src/service/config_types.h"
#include "src/update/install.h"

namespace {

using FakeAppContext = fakes::FakeApp;
using namespace vexaloft_host_v2_lib::update;
using elevated_executor::client::StartServiceStream;
using Response = executor::StartServiceResponse;

// The argument nests two kinds of quoting: an outer single-quoted PowerShell string and, inside
// it, double quotes around the path for msiexec. Within the outer string a doubled quote stands
// for one literal quote, so O'Brien has to become O''Brien or the string would end in the middle
// of the path.
TEST(InstallerArgument, QuotesThePathAndDoublesEverySingleQuote) {
  struct Case {
    std::string path, argument;
  };
  // Each quote is doubled by itself, even when two stand together: the last case turns '' into
  // four quotes, so a pair already in the path is not mistaken for an escaped one.
  const std::vector<Case> cases = {
      {R"(C:\Users\ann\AppData\Local\Temp\setup.msi)",
       R"('/i "C:\Users\ann\AppData\Local\Temp\setup.msi" /passive /norestart LAUNCHAPP=1')"},
      {R"(C:\Users\O'Brien\setup.msi)", R"('/i "C:\Users\O''Brien\setup.msi" /passive /norestart LAUNCHAPP=1')"},
      // U+2018..U+201B end a single-quoted PowerShell string as ' does.
      {"C:\\\xE2\x80\x98x\xE2\x80\x99y\xE2\x80\x9Az\xE2\x80\x9B.msi",
       "'/i \"C:\\\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99y\xE2\x80\x9A\xE2\x80\x9Az\xE2\x80\x9B\xE2\x80\x9B.msi\" "
       "/passive /norestart LAUNCHAPP=1'"},
      // Other typographic quotes are ordinary characters to PowerShell.
      {"C:\\\xE2\x80\x9C.msi", "'/i \"C:\\\xE2\x80\x9C.msi\" /passive /norestart LAUNCHAPP=1'"},
      {"''", R"('/i "''''" /passive /norestart LAUNCHAPP=1')"},
  };
  for (const auto& c : cases) {
    auto a = installer_argument(c.path);
    ASSERT_TRUE(a) << c.path << ": " << a.error().message;
    EXPECT_EQ(*a, c.argument);
  }
}

TEST(InstallerArgument, RefusesWhatWouldEndTheQuotedPath) {
  // The refused characters are a double quote, a line feed, a carriage return, U+2028, a NUL and a
  // byte that is not valid UTF-8. The U+2028 literal is split before "b" because b is a hex digit
  // and would be read as part of the escape. The NUL case passes its length, 10, since
  // construction from a bare char pointer would stop at the NUL.
  for (const std::string& path : std::vector<std::string>{"C:\\a\"b.msi", "C:\\a\nb.msi", "C:\\a\rb.msi", "C:\\a\xE2\x80\xA8" "b.msi",
                                 std::string("C:\\a\0b.msi", 10), "C:\\a\xFF.msi"}) {
    auto a = installer_argument(path);
    EXPECT_FALSE(a) << path;
  }
}

TEST(InstallerRequest, HasTheExactFields) {
  auto r = installer_request(R"(C:\T\O'B.msi)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->program(), "powershell.exe");
  // Fatal on a mismatch, because the indexed reads below need all four arguments to exist.
  ASSERT_EQ(r->args_size(), 4);
  EXPECT_EQ(r->args(0), "Start-Process");
  EXPECT_EQ(r->args(1), "msiexec.exe");
  EXPECT_EQ(r->args(2), "-ArgumentList");
  EXPECT_EQ(r->args(3), R"('/i "C:\T\O''B.msi" /passive /norestart LAUNCHAPP=1')");
  EXPECT_EQ(r->mode(), 0);
  EXPECT_EQ(r->param(), 0);
  // Presence is checked apart from the value, so a flag left unset is told from one explicitly
  // set.
  ASSERT_TRUE(r->has_flag());
  EXPECT_TRUE(r->flag());
}

TEST(StatusDebugText, NamesCodeMessageDetailsMetadataAndSource) {
  EXPECT_EQ(status_debug_text(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone \"now\"")),
            R"(Status { code: Unavailable, message: "gone \"now\"", details: [], metadata: MetadataMap { headers: {} }, source: None })");
}

// A response stream that yields its script, then waits for ever.
class ScriptedStream final : public StartServiceStream {
 public:
  explicit ScriptedStream(std::deque<platform::grpc_bridge::ReadResult<Response>> items) : items_(std::move(items)) {}
  platform::awaitable<platform::grpc_bridge::ReadResult<Response>> read() override {
    // Nothing else can reach this temporary signal, so the wait stays pending and a follow-up on
    // an exhausted script can end only through its stop receiver. The wait must not return, as
    // front() below needs an item.
    if (items_.empty()) co_await platform::CancelSignal().wait();
    auto r = std::move(items_.front());
    items_.pop_front();
    co_return r;
  }
  // Does nothing, so a pending read() is not woken by it.
  void cancel() override {}

 private:
  std::deque<platform::grpc_bridge::ReadResult<Response>> items_;
};

Response exited(int code) {
  Response r;
  r.set_state(executor::Exited);
  r.set_exit_code(code);
  return r;
}

// (Plain coroutine functions: g++ 12 mishandles by-value parameters of
// lambda coroutines.)
platform::awaitable<void> fill(std::shared_ptr<InstallStatus> s, std::shared_ptr<InstallRun> r) {
  // The lock is held across the assignment. Overwriting an earlier entry destroys the sender it
  // held, which is how that run's receiver learns it was replaced.
  auto g = co_await s->entry.lock();
  *g = std::move(*r);
}

platform::awaitable<std::optional<std::uint64_t>> read_run(std::shared_ptr<InstallStatus> s) {
  auto g = co_await s->entry.lock();
  // An empty entry gives nullopt; otherwise the run number is copied out while the lock is still
  // held.
  if (!*g) co_return std::nullopt;
  co_return (*g)->run;
}

// Drives the coroutines under test from plain test bodies. GoogleTest builds a new fixture for
// each test, so every test starts with its own app, event list and InstallStatus.
class InstallStatusTest : public ::testing::Test {
 protected:
  // Has to come before any use of status(), which looks the state up in the app.
  void SetUp() override { manage_install_status(*app_); }
  std::shared_ptr<InstallStatus> status() { return app_->states().try_state<InstallStatus>(); }
  template <class T>
  T run(platform::awaitable<T> t) {
    return support::run_task(support::process_runtime().executor(), std::move(t));
  }
  // Puts run `run`'s entry in place; returns its receiving end.
  StopReceiver register_run(std::uint64_t run) {
    // The sender goes into the entry and the receiver to the caller, so replacing or clearing the
    // entry closes the receiver. A structured binding is not moved implicitly on return, hence the
    // explicit move of rx.
    auto [tx, rx] = platform::make_oneshot<platform::Empty>();
    // The parameter named run hides the method, so the call needs this->.
    this->run(fill(status(), std::make_shared<InstallRun>(InstallRun{run, std::move(tx)})));
    return std::move(rx);
  }
  std::optional<std::uint64_t> registered_run() { return run(read_run(status())); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<FakeAppContext> app_ = std::make_shared<FakeAppContext>();
};

// A follow-up that ends late (its run exited just as a newer run registered)
// must not empty, nor stop, the newer run's entry.
TEST_F(InstallStatusTest, LateEndOfAnOldRunLeavesTheNewerRunsEntry) {
  auto old_rx = register_run(1);
  auto new_rx = register_run(2);  // replaces run 1's sender
  auto stream = std::make_unique<ScriptedStream>(std::deque<platform::grpc_bridge::ReadResult<Response>>{exited(0)});
  // Run 1 is followed while the entry already holds run 2. The ending has to compare run numbers
  // before clearing: 1 differs from 2, so the entry stays.
  run(follow_installer_progress(app_, std::move(stream), std::move(old_rx), 1));
  EXPECT_EQ(registered_run(), 2u);
  EXPECT_FALSE(new_rx.sender_closed());
}

TEST_F(InstallStatusTest, FollowUpEndingClearsItsOwnEntry) {
  auto rx = register_run(3);
  auto stream = std::make_unique<ScriptedStream>(std::deque<platform::grpc_bridge::ReadResult<Response>>{exited(2)});
  run(follow_installer_progress(app_, std::move(stream), std::move(rx), 3));
  EXPECT_EQ(registered_run(), std::nullopt);
  // A non-zero exit code sends two events in this order; the replaced follow-up in the next test
  // sends only the second.
  EXPECT_EQ(names(), (std::vector<std::string>{"error", "update-install-failed"}));
}

TEST_F(InstallStatusTest, ReplacedFollowUpStopsWithoutTouchingTheEntry) {
  // Created before the follow-up starts, so that its log line is captured.
  platform::log::Capture logs;
  auto rx = register_run(4);
  auto follow = support::start_task(support::process_runtime().executor(),
                                    follow_installer_progress(app_, std::make_unique<ScriptedStream>(
                                                                        std::deque<platform::grpc_bridge::ReadResult<Response>>{}),
                                                              std::move(rx), 4));
  // With an empty script, this replacement is what ends the follow-up: it drops run 4's sender.
  auto newer = register_run(5);
  // Waits for the task to finish, so the events and logs checked below are complete.
  follow.get();
  EXPECT_EQ(names(), std::vector<std::string>{"update-install-failed"});
  EXPECT_TRUE(logs.contains("Installer stream ended"));
  EXPECT_EQ(registered_run(), 5u);
  EXPECT_FALSE(newer.sender_closed());
}

TEST_F(InstallStatusTest, ClearInstallStatusFiresAndEmpties) {
  auto rx = register_run(6);
  run(clear_install_status(app_));
  EXPECT_EQ(registered_run(), std::nullopt);
  EXPECT_TRUE(rx.sender_closed());
}

}  // namespace

namespace {

// An executor whose call fails before any report, counting the calls.
class RefusingExecutor final : public elevated_executor::client::ExecutorApi {
 public:
  platform::awaitable<elevated_executor::client::StartServiceResult> start_service(
      executor::StartServiceRequest) override {
    ++calls;
    // Fails in place of returning a stream, so there is never any progress to follow.
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "executor is shutting down"));
  }
  // Atomic because the call runs on the runtime's executor while the test body reads the count.
  std::atomic<int> calls{0};
};

// Lets the plain text file used as the installer pass the signature step.
platform::awaitable<platform::Result<void>> accept_any(std::string) { co_return platform::Result<void>{}; }

platform::awaitable<std::expected<std::shared_ptr<elevated_executor::client::ExecutorApi>,
                                  elevated_executor::client::ExecutorClientError>>
hand_over(std::shared_ptr<RefusingExecutor> executor) {
  co_return executor;
}

TEST_F(InstallStatusTest, FailedStartLeavesInstallStatusEmptyAndSendsNothing) {
  app_->states().manage(std::make_shared<vexaloft_host_v2_lib::service::ExecutorConfig>(
      vexaloft_host_v2_lib::service::ExecutorConfig{"pipe", "config.yaml"}));
  auto executor = std::make_shared<RefusingExecutor>();
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/upd-unit-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // install reads it.
  std::ofstream(dir / "setup.msi") << "installer";
  std::filesystem::permissions(dir / "setup.msi", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  InstallDeps deps;
  deps.check_signature = &accept_any;
  deps.connect = [executor](std::string) { return hand_over(executor); };
  // Not created here: is_empty() below throws on a missing path, so that check also needs the
  // install to have made the directory.
  deps.temp_dir = dir / "private";
  auto r = run(install_update(app_, (dir / "setup.msi").string(), std::move(deps)));
  // The private copy that never ran is gone with the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "private"));
  std::filesystem::remove_all(dir);
  // Placed after remove_all, so a fatal failure here still leaves no temporary files behind.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(Failed to start installer: status: Unavailable, message: "executor is shutting down")");
  EXPECT_EQ(executor->calls.load(), 1);
  EXPECT_EQ(registered_run(), std::nullopt);
  // The failure reaches the caller through the returned error alone, with no event sent as well.
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
