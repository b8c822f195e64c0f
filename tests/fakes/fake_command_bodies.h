/*
 * Stands in for the real command bodies, so that tests can check which commands ran and choose
 * what each one answers. Apart from an unscripted get_hostname, the overrides turn their arguments
 * into text and go through one private step, which logs the call, throws if a throw was armed, and
 * otherwise picks the scripted reply or the default. Tests script it through set_reply and
 * throw_on and read a copy of the log with calls. One mutex guards the log and both script tables.
 */
#pragma once
// A fake of the command bodies: records every body call (command name and its
// typed arguments as text, in order) and answers with a scripted outcome per
// command (null by default). get_hostname uses the real body unless scripted.
// Header-only; thread-safe (task bodies run on runtime threads).
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/commands.h"

namespace vexaloft_host_v2_lib::testing {

class FakeCommandBodies final : public CommandBodies {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    // Left out of the equality below, so two calls with the same name and arguments match even
    // when they ran on different threads.
    std::thread::id thread;
    bool operator==(const Call& o) const { return name == o.name && args == o.args; }
  };

  // The outcome of every later call of `name`.
  void set_reply(const std::string& name, CommandResult reply) {
    std::lock_guard l(mu_);
    replies_[name] = std::move(reply);
  }
  // The next call of `name` throws (a body bug); the bridge must still answer.
  void throw_on(const std::string& name) {
    std::lock_guard l(mu_);
    // A flag, not a counter: arming the same name twice before its next call still gives one
    // throw.
    throws_[name] = true;
  }
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  CommandResult show_window() override { return record("show_window", {}); }
  CommandResult hide_window() override { return record("hide_window", {}); }
  CommandResult show_notifications() override { return record("show_notifications", {}); }
  CommandResult hide_notifications() override { return record("hide_notifications", {}); }
  CommandResult resize_notifications(std::uint32_t h) override {
    return record("resize_notifications", {std::to_string(h)});
  }
  CommandResult get_hostname() override {
    {
      // This scope must end before record runs, because record locks the same non-recursive mutex.
      std::lock_guard l(mu_);
      // An unscripted call returns here without reaching record, so it leaves no log entry and
      // does not use up an armed throw.
      if (!replies_.contains("get_hostname")) return CommandBodies::get_hostname();
    }
    return record("get_hostname", {});
  }

  TaskResult update_splash_progress(std::string phase, std::uint32_t progress) override {
    // Numbers are logged in decimal: a call with "load" and 40 has the arguments "load" and "40".
    co_return record("update_splash_progress", {phase, std::to_string(progress)});
  }
  TaskResult mark_frontend_loaded() override { co_return record("mark_frontend_loaded", {}); }
  TaskResult get_api_token() override { co_return record("get_api_token", {}); }
  TaskResult store_api_token(std::string token) override { co_return record("store_api_token", {token}); }
  TaskResult clear_api_token() override { co_return record("clear_api_token", {}); }
  TaskResult get_quillory_host_token() override { co_return record("get_quillory_host_token", {}); }
  TaskResult store_quillory_host_token(std::string token) override {
    co_return record("store_quillory_host_token", {token});
  }
  TaskResult clear_quillory_host_token() override { co_return record("clear_quillory_host_token", {}); }
  TaskResult clear_all_data() override { co_return record("clear_all_data", {}); }
  TaskResult is_qtx_installed() override { co_return record("is_qtx_installed", {}); }
  TaskResult recheck_qtx_installation() override { co_return record("recheck_qtx_installation", {}); }
  TaskResult download_update(std::string url) override { co_return record("download_update", {url}); }
  TaskResult install_update(std::string msi_path) override { co_return record("install_update", {msi_path}); }
  TaskResult service_status() override { co_return record("service_status", {}); }
  TaskResult get_host_status() override { co_return record("get_host_status", {}); }
  TaskResult start_service() override { co_return record("start_service", {}); }
  TaskResult stop_service() override { co_return record("stop_service", {}); }
  TaskResult verify_compatibility() override { co_return record("verify_compatibility", {}); }
  TaskResult accept_client(std::string id) override { co_return record("accept_client", {id}); }
  TaskResult reject_client(std::string id) override { co_return record("reject_client", {id}); }
  TaskResult disconnect_client(std::string session, std::string client) override {
    co_return record("disconnect_client", {session, client});
  }

 private:
  CommandResult record(std::string name, std::vector<std::string> args) {
    std::lock_guard l(mu_);
    // Logged before the throw and the reply lookup, so a call that throws still shows up in calls.
    // The name is copied, not moved, because the lookups below need it.
    calls_.push_back({name, std::move(args), std::this_thread::get_id()});
    if (auto t = throws_.find(name); t != throws_.end() && t->second) {
      // Cleared before throwing, so the following call of the same name answers normally.
      t->second = false;
      throw std::runtime_error("body of " + name + " blew up");
    }
    auto it = replies_.find(name);
    // The stored reply is copied out and stays in place for later calls.
    return it == replies_.end() ? CommandResult(CommandReply(nullptr)) : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, CommandResult> replies_;
  std::map<std::string, bool> throws_;
  std::vector<Call> calls_;
};

}  // namespace vexaloft_host_v2_lib::testing
