/*
 * Stands in for the application behind the AppContext interface, keeping its state in memory apart
 * from a temporary folder tree. A test scripts it through the setters, hands it to the code under
 * test and then reads back what was recorded. Both emit forms end in record(), which either
 * returns the scripted error or appends the event. One mutex guards settings, token, errors and
 * events; the tray counter is atomic, and the root path stays fixed after construction. A scripted
 * error stays in force until its setter is called with nullopt.
 */
#pragma once
// A fake application handle for tests: records every emitted event (name and
// compact JSON payload, in order), counts tray refreshes, serves a scriptable
// API token or store error and plug-in settings, and owns temporary resource
// and log folders that are removed with it. Header-only; thread-safe.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/service/app_context.h"

namespace vexaloft_host_v2_lib::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;  // compact JSON text, keys in the order emitted
  // Parses afresh on every call and sorts object keys, so a check of key order has to compare the
  // payload text instead.
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class FakeAppContext final : public AppContext {
 public:
  FakeAppContext() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/fake-app-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "resources");
    std::filesystem::create_directories(root_ / "logs");
    plugins_["executor"] = {{"config", "config.yaml"}, {"pipe", R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)"}};
    // In a raw string each backslash stands for itself, so this prefix both starts and ends with
    // two of them.
    plugins_["session"] = {{"pipe_prefix", R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\\)"}};
  }
  ~FakeAppContext() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // ---- AppContext ----
  std::string identifier() const override { return "in.quillory.app"; }
  std::optional<nlohmann::json> plugin_setting(std::string_view name) const override {
    std::lock_guard l(mu_);
    auto it = plugins_.find(std::string(name));
    if (it == plugins_.end()) return std::nullopt;
    return it->second;
  }
  platform::Result<std::filesystem::path> resource_dir() const override {
    std::lock_guard l(mu_);
    if (resource_error_) return platform::fail(*resource_error_);
    return root_ / "resources";
  }
  std::optional<std::filesystem::path> log_dir() const override { return root_ / "logs"; }

  platform::Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    return record(event, payload.dump());
  }
  platform::Result<void> emit_json_text(std::string_view event, std::string_view payload_json) override {
    // The parsed value serves as a check alone: the text is stored as given, so its key order and
    // spacing survive. Invalid text throws before anything is recorded.
    const auto valid = nlohmann::json::parse(payload_json);  // throws unless valid JSON
    (void)valid;
    return record(event, std::string(payload_json));
  }
  platform::awaitable<platform::Result<void>> refresh_tray_menu() override {
    // Counted before the scripted error is looked at, so failed refreshes are included in
    // tray_refreshes().
    ++tray_refreshes_;
    std::optional<std::string> err;
    {
      std::lock_guard l(mu_);
      err = tray_error_;
    }
    if (err) co_return platform::fail(*err);
    co_return platform::Result<void>{};
  }
  platform::Result<std::string> get_api_token() override {
    std::lock_guard l(mu_);
    // A scripted error wins over a token that is also set; clearing the error brings the token
    // back.
    if (token_error_) return platform::fail(*token_error_);
    return api_token_;
  }

  // ---- scripting ----
  void set_api_token(std::string t) { std::lock_guard l(mu_); api_token_ = std::move(t); }
  void set_token_error(std::optional<std::string> e) { std::lock_guard l(mu_); token_error_ = std::move(e); }
  void set_emit_error(std::optional<std::string> e) { std::lock_guard l(mu_); emit_error_ = std::move(e); }
  void set_tray_error(std::optional<std::string> e) { std::lock_guard l(mu_); tray_error_ = std::move(e); }
  void set_resource_error(std::optional<std::string> e) { std::lock_guard l(mu_); resource_error_ = std::move(e); }
  void set_plugin_setting(const std::string& name, std::optional<nlohmann::json> v) {
    std::lock_guard l(mu_);
    // nullopt removes the entry, after which plugin_setting() reports the plug-in as having no
    // settings.
    if (v) plugins_[name] = std::move(*v); else plugins_.erase(name);
  }

  // ---- observation ----
  std::vector<EmittedEvent> events() const { std::lock_guard l(mu_); return events_; }
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) if (e.name == name) out.push_back(e);
    return out;
  }
  // Leaves the tray counter as it is; tests that reuse the fake should compare counts before and
  // after.
  void clear_events() { std::lock_guard l(mu_); events_.clear(); }
  int tray_refreshes() const { return tray_refreshes_.load(); }
  std::filesystem::path root() const { return root_; }

 private:
  platform::Result<void> record(std::string_view event, std::string payload) {
    std::lock_guard l(mu_);
    // A failed emit leaves no event behind, so events() lists just the accepted ones.
    if (emit_error_) return platform::fail(*emit_error_);
    events_.push_back(EmittedEvent{std::string(event), std::move(payload)});
    return {};
  }

  mutable std::mutex mu_;
  std::filesystem::path root_;
  std::map<std::string, nlohmann::json> plugins_;
  std::vector<EmittedEvent> events_;
  std::string api_token_;
  std::optional<std::string> token_error_, emit_error_, tray_error_, resource_error_;
  std::atomic<int> tray_refreshes_{0};
};

}  // namespace vexaloft_host_v2_lib::testing
