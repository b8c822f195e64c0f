#pragma once
// The host service manager's test fixture: the recording application handle
// (tests/fakes/fake_app.h), a manual clock registered for the manager's waits and a
// runtime to run its tasks on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "src/service/app_context.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "tests/fakes/fake_app.h"

namespace manager_test {

namespace svc = vexaloft_host_v2_lib::service;
using platform::awaitable;
using fakes::default_settings_executor;
using fakes::default_settings_session;
using fakes::FakeApp;
using namespace std::chrono_literals;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<FakeApp>();
    app->settings["executor"] = default_settings_executor();
    app->settings["session"] = default_settings_session();
    app->states().manage<platform::Clock>(clock);
    ASSERT_TRUE(svc::setup_service_state(*app).has_value());
  }

  // Runs `task` on the runtime as a task of its own (its races need its own
  // strand); the future yields its result.
  template <class T>
  std::future<T> start(awaitable<T> task) {
    return platform::spawn_future(rt.executor(), std::move(task));
  }
  template <class T>
  T run(awaitable<T> task) {
    auto f = start(std::move(task));
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

  // The newest published snapshot.
  nlohmann::json last_status() const {
    auto all = app->payloads("status-update");
    return all.empty() ? nlohmann::json() : all.back();
  }
  nlohmann::json current_status() {
    return nlohmann::json::parse(run(svc::get_host_status(app)));
  }
  std::vector<std::string> event_kinds(const nlohmann::json& snapshot) const {
    std::vector<std::string> out;
    for (auto& e : snapshot["events"]) out.push_back(e["kind"]);
    return out;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<FakeApp> app;
  platform::Runtime rt{2};
};

}  // namespace manager_test
