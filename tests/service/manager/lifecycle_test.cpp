// Registering the shared state, and starting, stopping and restarting the
// host service against the fake executor as a real process.
#include <gtest/gtest.h>

#include "executor_env.h"
#include "manager_fixture.h"
#include "src/service/config_types.h"
#include "src/service/controller.h"
#include "src/service/host_config.h"

namespace manager_test {
namespace {

TEST(SetupServiceState, RegistersInOrderAndStopsAtTheFirstMissingSetting) {
  {
    FakeApp app;
    auto r = svc::setup_service_state(app);
    EXPECT_EQ(r.error().text(), "executor not configured");
    EXPECT_FALSE(app.states().try_state<svc::ExecutorConfig>());
  }
  {
    FakeApp app;
    app.settings["executor"] = default_settings_executor();
    EXPECT_EQ(svc::setup_service_state(app).error().text(), "session not configured");
    EXPECT_TRUE(app.states().try_state<svc::ExecutorConfig>());
    EXPECT_FALSE(app.states().try_state<svc::ServiceStatus>());
  }
  {
    FakeApp app;
    app.settings["executor"] = nlohmann::json::array({"only-one"});
    app.settings["session"] = default_settings_session();
    EXPECT_EQ(svc::setup_service_state(app).error(), svc::read_executor_config(app.settings["executor"]).error());
  }
  {
    FakeApp app;
    app.settings["executor"] = default_settings_executor();
    app.settings["session"] = default_settings_session();
    ASSERT_TRUE(svc::setup_service_state(app).has_value());
    EXPECT_EQ(app.states().try_state<svc::ExecutorConfig>()->pipe, kExecutorPipe);
    EXPECT_EQ(app.states().try_state<svc::SessionConfig>()->pipe_prefix,
              R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\\)");
    EXPECT_TRUE(app.states().try_state<svc::ServiceStatus>());
    EXPECT_TRUE(app.states().try_state<svc::PendingApprovals>());
    auto state = app.states().try_state<svc::SharedHostState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(platform::block_on(svc::get_host_status(std::shared_ptr<FakeApp>(&app, [](auto*) {}))),
              R"({"connectionState":"disconnected","sessions":[],"pendingClients":[],"events":[]})");
  }
}

class LifecycleTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    app->resource = env.res();
    app->logs = env.logs();
  }
  void write_config(const std::string& yaml = "endpoint: ws://127.0.0.1:1\nverify_client: false\n") {
    std::ofstream(env.res() / "config.yaml") << yaml;
  }
  bool running() { return run(svc::service_status(app)); }

  ExecutorEnv env;
};

TEST_F(LifecycleTest, FailedStartLeavesNoTrace) {
  // No host configuration file (and a resolver answering in the long-path form).
  app->resource = std::filesystem::path(R"(\\?\)" + env.res().string());
  auto r = run(svc::start_service(app));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Failed to open host config '" + (env.res() / "config.yaml").string() +
                                           "': "))
      << r.error().text();

  // A configuration but no executor listening.
  app->resource = env.res();
  write_config();
  r = run(svc::start_service(app));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("TransportError(")) << r.error().text();

  EXPECT_FALSE(running());
  EXPECT_TRUE(app->shown().empty());
  EXPECT_TRUE(current_status()["events"].empty());
}

TEST_F(LifecycleTest, StartStopAndRestart) {
  write_config();
  env.install();

  // The host service's own connection task publishes status updates at any
  // time; only what the lifecycle shows is checked here.
  ASSERT_EQ(run(svc::start_service(app)).value(), true);
  EXPECT_TRUE(running());
  EXPECT_EQ(app->count("tray"), 1u);
  EXPECT_EQ(app->count("service_running"), 0u);  // only a completed join says so
  // Already running: nothing more happens.
  ASSERT_EQ(run(svc::start_service(app)).value(), true);
  EXPECT_EQ(app->count("tray"), 1u);

  // A client waiting for the user when the service stops is turned away at once.
  auto ctl = std::make_shared<svc::AppHostController>(app);
  auto waiting = start(ctl->on_client_connect({"c1", "A", "B", std::nullopt}, "s1"));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  app->clear_shown();

  run(svc::stop_service(app));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().value(), false);
  EXPECT_FALSE(running());
  const auto shown = app->shown();
  auto at = [&](auto pred) { return std::find_if(shown.begin(), shown.end(), pred) - shown.begin(); };
  const auto stopped = at([](auto& e) {
    return e.name == "status-update" && e.payload["events"][0]["kind"] == "service_stopped";
  });
  const auto not_running = at([](auto& e) { return e.name == "service_running"; });
  const auto tray = at([](auto& e) { return e.name == "tray"; });
  ASSERT_LT(stopped, static_cast<long>(shown.size()));
  EXPECT_LT(stopped, not_running);
  EXPECT_LT(not_running, tray);
  ASSERT_LT(tray, static_cast<long>(shown.size()));
  const auto& snap = shown[stopped].payload;
  EXPECT_EQ(snap["connectionState"], "disconnected");
  EXPECT_TRUE(snap["pendingClients"].empty());
  EXPECT_TRUE(snap["sessions"].empty());
  EXPECT_EQ(snap["events"][0]["message"], "Service stopped");
  EXPECT_EQ(shown[not_running].payload, false);

  // Stopping again does nothing at all.
  app->clear_shown();
  run(svc::stop_service(app));
  EXPECT_EQ(app->count("service_running"), 0u);
  EXPECT_EQ(app->count("tray"), 0u);

  // A restart with nothing running starts one from the configuration.
  ASSERT_TRUE(run(svc::restart_service(app)).has_value());
  EXPECT_TRUE(running());
  EXPECT_EQ(app->count("tray"), 1u);

  // A restart whose start fails leaves nothing running and says so.
  app->clear_shown();
  std::filesystem::remove(env.res() / "config.yaml");
  auto r = run(svc::restart_service(app));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("Failed to open host config"));
  EXPECT_FALSE(running());
  EXPECT_EQ(app->payloads("service_running"), std::vector<nlohmann::json>{false});
  EXPECT_EQ(app->count("tray"), 1u);
}

}  // namespace
}  // namespace manager_test
