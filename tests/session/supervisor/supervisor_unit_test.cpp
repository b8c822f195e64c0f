// The supervisor against an in-process executor and the injected clock: the
// request it sends, its back-off schedule, the identification deadline, and
// its Starting/Ended reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_executor_api.h"
#include "fakes/recording_controller.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/process_runtime.h"
#include "session/supervisor.h"
#include "support/eventually.h"

using namespace TarnWickV2::session;
using namespace std::chrono_literals;
namespace asio = platform::asio;

namespace {

struct SupervisorFixture : ::testing::Test {
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("sv-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv("QUILLORY_PIPE_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    cancel.fire();
    // The supervisor and its session's pipe server end on the process-wide
    // runtime, and the server may still bind its socket (making the root
    // again) after the signal. Both hold the controller to their end: once
    // it is free, nothing can recreate the root.
    std::weak_ptr<fakes::RecordingController> held = controller;
    controller.reset();
    EXPECT_TRUE(support::eventually([&] {
      clock->advance(60s);
      return held.expired();
    })) << "a supervisor did not end";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  SupervisorInputs inputs(std::string id = "s1") {
    SessionSettings settings;
    settings.session_bin_path = "/opt/session";
    settings.session_pipe_prefix = R"(\\.\pipe\Tarnwick\Session\\)";
    settings.executor_mode = TarnWickV2::host::ExecutionMode::System;
    return SupervisorInputs{executor, controller, std::move(id), settings, cancel, clock};
  }
  void start(SupervisorInputs in) {
    auto [tx, rx] = platform::make_bounded_channel<SessionAction>(kActionQueueCapacity);
    sender.emplace(std::move(tx));
    platform::spawn(rt.executor(), run_session_supervisor(std::move(in), std::move(rx)), "test", "supervisor");
  }
  void wait_for_requests(std::size_t n) {
    for (int i = 0; i < 2000 && executor->requests().size() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(executor->requests().size(), n);
  }

  std::filesystem::path root;
  platform::log::Capture logs;
  platform::Runtime& rt = support::process_runtime();
  std::shared_ptr<fakes::FakeExecutorApi> executor = std::make_shared<fakes::FakeExecutorApi>();
  std::shared_ptr<fakes::RecordingController> controller = std::make_shared<fakes::RecordingController>();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  platform::CancelSignal cancel;
  std::optional<ActionSender> sender;
};

TEST(SupervisorPieces, PauseTableAndArguments) {
  const std::pair<std::uint32_t, std::chrono::microseconds> table[] = {
      {0, 0us}, {1, 1500ms}, {2, 2250ms}, {3, 3375ms}, {4, 5062500us}, {5, 7593750us}, {6, 11390625us},
      {7, 11390625us}, {4000000000u, 11390625us}};
  for (auto [n, d] : table) EXPECT_EQ(pause_before_attempt(n), d) << n;

  SessionSettings s;
  EXPECT_EQ(session_program_args(s, "P", "id"), (std::vector<std::string>{"session", "--pipe_path", "P", "--session", "id"}));
  s.session_bin_args = {"--x", ""};
  EXPECT_EQ(session_program_args(s, "P", "a b;c").back(), "");
  EXPECT_EQ(session_program_args(s, "P", "a b;c")[4], "a b;c");
  EXPECT_EQ(debug_list({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
}

TEST_F(SupervisorFixture, FailedStartsFollowTheBackOffScheduleAndCancelEndsOnce) {
  executor->refuse_with(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no executor"));
  start(inputs());
  // 7 failures in a row: pauses 1.5^1 .. 1.5^6, then 1.5^6 again.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << i;
    clock->advance(clock->sleeps().back());
  }
  std::vector<platform::Clock::duration> expected;
  for (std::uint32_t n = 1; n <= 7; ++n) expected.push_back(pause_before_attempt(n));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  expected.push_back(pause_before_attempt(8));
  EXPECT_EQ(clock->sleeps(), expected);
  EXPECT_EQ(executor->requests().size(), 8u);

  const auto requests = executor->requests();
  const auto& req = requests.front();
  EXPECT_EQ(req.program(), "/opt/session");
  EXPECT_EQ(std::vector<std::string>(req.args().begin(), req.args().end()),
            (std::vector<std::string>{"session", "--pipe_path", R"(\\.\pipe\Tarnwick\Session\\s1)", "--session", "s1"}));
  EXPECT_EQ(req.mode(), 2);
  EXPECT_EQ(req.param(), 0);
  EXPECT_TRUE(req.has_flag());
  EXPECT_FALSE(req.flag());
  EXPECT_TRUE(logs.contains(
      R"(Failed to start session: Other("Failed to start session process: status: Unavailable, message: \"no executor\""))"));

  // Cancelled during a pause: no further attempt, and no wait for the pause.
  cancel.fire();
  ASSERT_TRUE(controller->wait_for("on_session_state_changed", 2));
  EXPECT_EQ(executor->requests().size(), 8u);
  EXPECT_TRUE(logs.contains("Session process canceled. Exiting session loop"));
  auto states = controller->calls("on_session_state_changed");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].args, (std::vector<std::string>{"s1", "Starting", "Stopped", "Stopped"}));
  EXPECT_EQ(states[1].args, (std::vector<std::string>{"s1", "Ended", "Stopped", "Stopped"}));
  // The supervisor lets go of the action channel right after spawning the
  // Ended report, so the report can be seen first.
  for (int i = 0; i < 2000 && !sender->closed(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sender->closed());
}

TEST_F(SupervisorFixture, IdentificationTimesOutAtTheOneDeadline) {
  executor->answer_with_streams();
  start(inputs());
  wait_for_requests(1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto stream = *executor->stream(0);
  // Reports during the wait do not restart the deadline.
  ASSERT_TRUE(platform::block_on(stream.send(fakes::state_report(0))));
  ASSERT_TRUE(platform::block_on(stream.send(fakes::state_report(7))));
  ASSERT_TRUE(platform::block_on(stream.send(fakes::state_report(3))));
  for (int i = 0; i < 2000 && !logs.contains("Session process unexpected state"); ++i) std::this_thread::sleep_for(1ms);
  clock->advance(49s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(executor->requests().size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the pause after the failure
  EXPECT_EQ(clock->sleeps(), (std::vector<platform::Clock::duration>{50s, 1500ms}));
  EXPECT_TRUE(logs.contains(R"(Failed to start session: InitializationTimeout("Timed out waiting for session process to initialize."))"));
  int started = 0;
  for (auto& m : logs.messages("TarnWickV2::session")) started += m == "Session service process started successfully.";
  EXPECT_EQ(started, 2);
  cancel.fire();
}

// Ending the session abandons the attempt under way: no wait for the
// identification deadline, the executor's call is dropped (which ends the
// program) and the session's pipe server stops. A stopped host service
// leaves no program behind, nor a pipe server on a name that the next
// service's session of the same id will need.
TEST_F(SupervisorFixture, CancelDuringIdentificationEndsTheAttemptAtOnce) {
  executor->answer_with_streams();
  start(inputs());
  wait_for_requests(1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the 50 s deadline
  auto stream = *executor->stream(0);
  const auto socket = platform::pipe::socket_path(R"(\\.\pipe\Tarnwick\Session\\s1)");
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(socket); }));

  cancel.fire();  // the clock stays where it is
  ASSERT_TRUE(controller->wait_for("on_session_state_changed", 2));
  EXPECT_EQ(controller->calls("on_session_state_changed")[1].args,
            (std::vector<std::string>{"s1", "Ended", "Stopped", "Stopped"}));
  EXPECT_TRUE(support::eventually([&] { return stream.closed(); })) << "the executor's call was kept";
  EXPECT_TRUE(support::eventually([&] { return !std::filesystem::exists(socket); })) << "the pipe server still runs";
  EXPECT_EQ(executor->requests().size(), 1u);
  EXPECT_TRUE(logs.contains("Session process canceled. Exiting session loop"));
  EXPECT_FALSE(logs.contains(R"(Failed to start session: InitializationTimeout("Timed out waiting for session process to initialize."))"));
}

TEST_F(SupervisorFixture, ExecutorReportsDecideTheAttempt) {
  const std::pair<fakes::Report, std::string> cases[] = {
      {fakes::state_report(1), R"(Other("Session process exited unexpectedly."))"},
      {fakes::state_report(2), R"(Other("Session process failed to start."))"},
      {fakes::Report(std::nullopt), R"(Other("Session process disconnected unexpectedly."))"},
      {fakes::Report(std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "bad"))),
       R"(Other("Failed to start session process: status: Internal, message: \"bad\""))"},
  };
  executor->answer_with_streams();
  start(inputs());
  std::size_t n = 0;
  for (auto& [report, text] : cases) {
    wait_for_requests(n + 1);
    ASSERT_TRUE(platform::block_on(executor->stream(n)->send(report)));
    // Each attempt: the 50 s deadline, then the pause after its failure.
    for (int i = 0; i < 2000 && clock->sleeps().size() < 2 * (n + 1); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->sleeps().size(), 2 * (n + 1));
    EXPECT_TRUE(logs.contains("Failed to start session: " + text)) << text;
    clock->advance(clock->sleeps().back());
    ++n;
  }
  cancel.fire();
}

}  // namespace
