#pragma once
// An application handle that records what the host service manager shows the
// user (events and tray refreshes, in one ordered list), with a manual clock
// registered for the manager's waits and a runtime to run its tasks on.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "src/service/app_context.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"

namespace manager_test {

namespace svc = vexaloft_host_v2_lib::service;
using platform::awaitable;
using namespace std::chrono_literals;

class FakeApp final : public vexaloft_host_v2_lib::AppContext {
 public:
  struct Shown {
    std::string name;  // an event name, or "tray" for a tray refresh
    nlohmann::json payload;
  };

  platform::Result<std::filesystem::path> resource = platform::fail("resource folder unknown");
  std::optional<std::filesystem::path> logs;
  std::map<std::string, nlohmann::json> settings;
  platform::Result<std::string> token = std::string();
  std::set<std::string> failing_events;

  std::string identifier() const override { return "in.quillory.app"; }
  std::optional<nlohmann::json> plugin_setting(std::string_view name) const override {
    auto it = settings.find(std::string(name));
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }
  platform::Result<std::filesystem::path> resource_dir() const override { return resource; }
  std::optional<std::filesystem::path> log_dir() const override { return logs; }
  platform::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard l(mu_);
    if (failing_events.contains(std::string(event))) return platform::fail("window gone");
    shown_.push_back({std::string(event), payload});
    cv_.notify_all();
    return {};
  }
  awaitable<platform::Result<void>> refresh_tray_menu() override {
    std::lock_guard l(mu_);
    shown_.push_back({"tray", nullptr});
    cv_.notify_all();
    co_return platform::Result<void>();
  }
  platform::Result<std::string> get_api_token() override { return token; }

  std::vector<Shown> shown() const {
    std::lock_guard l(mu_);
    return shown_;
  }
  std::vector<std::string> shown_names() const {
    std::vector<std::string> out;
    for (auto& s : shown()) out.push_back(s.name);
    return out;
  }
  // The payloads of one event, in order.
  std::vector<nlohmann::json> payloads(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& s : shown())
      if (s.name == name) out.push_back(s.payload);
    return out;
  }
  std::size_t count(const std::string& name) const { return payloads(name).size(); }
  // Waits (real time, bounded) until `name` was shown at least `n` times.
  bool wait_for(const std::string& name, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      std::size_t c = 0;
      for (auto& s : shown_) c += s.name == name;
      return c >= n;
    });
  }
  void clear_shown() {
    std::lock_guard l(mu_);
    shown_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shown> shown_;
};

inline nlohmann::json default_settings_executor() {
  return {{"config", "config.yaml"}, {"pipe", "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Executor"}};
}
inline nlohmann::json default_settings_session() {
  return {{"pipe_prefix", "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Sessions\\\\"}};
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_shared<FakeApp>();
    app->settings["executor"] = default_settings_executor();
    app->settings["session"] = default_settings_session();
    app->states().manage<platform::Clock>(clock);
    ASSERT_TRUE(svc::setup_service_state(*app).has_value());
  }

  // Runs `task` on the runtime; the future yields its result.
  template <class T>
  std::future<T> start(awaitable<T> task) {
    return platform::asio::co_spawn(rt.executor(), std::move(task), platform::asio::use_future);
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
