#pragma once
// The application handle of tests and benchmarks: records what the code
// under test shows the user (events and tray refreshes, in one ordered list,
// each with the payload's text as handed over and the moment it was shown),
// and serves scriptable settings, folders, API token and failures. Free of any
// test framework, so benchmarks use it too.
//
// The public fields are set up before the code under test runs; everything
// recorded is guarded and may be read from any thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asio.h"
#include "platform/result.h"
#include "src/service/app_context.h"

namespace fakes {

using platform::awaitable;
using namespace std::chrono_literals;

class FakeApp final : public vexaloft_host_v2_lib::AppContext {
 public:
  struct Shown {
    std::string name;  // an event name, or "tray" for a tray refresh
    nlohmann::json payload;
    // The payload as handed over: compact JSON text with its keys in the
    // order emitted (`payload` sorts them); empty for a tray refresh.
    std::string text;
    // When the manager handed it over (steady clock, i.e. CLOCK_MONOTONIC,
    // comparable with other processes' monotonic readings).
    std::chrono::steady_clock::time_point at;
    // When this recorder had taken it in and gave control back (its own
    // parsing and storing lie between `at` and `done`).
    std::chrono::steady_clock::time_point done;
  };

  platform::Result<std::filesystem::path> resource = platform::fail("resource folder unknown");
  std::optional<std::filesystem::path> logs;
  std::map<std::string, nlohmann::json> settings;
  platform::Result<std::string> token = std::string();
  // Events whose emit fails ("window gone"); a tray refresh fails with
  // `tray_error` when set.
  std::set<std::string> failing_events;
  std::optional<std::string> tray_error;

  std::string identifier() const override { return "in.quillory.app"; }
  std::optional<nlohmann::json> plugin_setting(std::string_view name) const override {
    auto it = settings.find(std::string(name));
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }
  platform::Result<std::filesystem::path> resource_dir() const override { return resource; }
  std::optional<std::filesystem::path> log_dir() const override { return logs; }
  platform::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    const auto at = std::chrono::steady_clock::now();
    return record(event, payload, payload.dump(), at);
  }
  platform::Result<void> emit_json_text(std::string_view event, std::string_view payload_json) override {
    // The moment of the hand-over, before our own parsing (which throws
    // unless the text is valid JSON).
    const auto at = std::chrono::steady_clock::now();
    return record(event, nlohmann::json::parse(payload_json), std::string(payload_json), at);
  }
  // Shown as the shell shows it: "service_running" (when given), then a tray refresh.
  awaitable<void> service_state_changed(std::optional<bool> running) override {
    if (running) (void)emit("service_running", *running);
    (void)refresh_tray();
    co_return;
  }
  awaitable<platform::Result<std::string>> get_api_token() override { co_return token; }

  // A tray refresh as the shell's would go: recorded, or `tray_error`.
  platform::Result<void> refresh_tray() {
    std::lock_guard l(mu_);
    if (tray_error) return platform::fail(*tray_error);
    const auto at = std::chrono::steady_clock::now();
    shown_.push_back({"tray", nullptr, {}, at, at});
    cv_.notify_all();
    return {};
  }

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
  // Waits (real time, bounded) for the first shown entry that satisfies
  // `pred`; nothing when none came within `limit`.
  std::optional<Shown> wait_shown(const std::function<bool(const Shown&)>& pred,
                                  std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    std::optional<Shown> found;
    cv_.wait_for(l, limit, [&] {
      for (auto& s : shown_)
        if (pred(s)) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  // The events alone (tray refreshes left out), in order; those of one name.
  std::vector<Shown> events() const {
    std::vector<Shown> out;
    for (auto& s : shown())
      if (s.name != "tray") out.push_back(s);
    return out;
  }
  std::vector<Shown> events_named(std::string_view name) const {
    std::vector<Shown> out;
    for (auto& s : shown())
      if (s.name == name) out.push_back(s);
    return out;
  }
  void clear_events() { clear_shown(); }
  void clear_shown() {
    std::lock_guard l(mu_);
    std::vector<Shown>().swap(shown_);  // its memory too: long runs measure theirs
  }

 private:
  platform::Result<void> record(std::string_view event, nlohmann::json payload, std::string text,
                                std::chrono::steady_clock::time_point at) {
    std::lock_guard l(mu_);
    if (failing_events.contains(std::string(event))) return platform::fail("window gone");
    shown_.push_back(
        {std::string(event), std::move(payload), std::move(text), at, std::chrono::steady_clock::now()});
    cv_.notify_all();
    return {};
  }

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

}  // namespace fakes
