/*
 * Stands in for the window, the shell and the service so that tray code can run in a test without
 * a desktop. A test sets the public fields first (a hidden window, a failing query, a menu or
 * start error), runs the tray code, then reads what was recorded. Each fake guards its records
 * with its own mutex. The service also calls back into the tray through ctx, which the test has to
 * set if it wants a refresh after a start or stop.
 */
#pragma once
// Fakes of the tray's seams: a main window and shell that record every call,
// and a service switch. Thread-safe; "the main thread" is whichever thread
// posts (the fake runs posted work at once).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/tray/mod.h"

namespace vexaloft_host_v2_lib::tray::testing {

class FakeWindow final : public MainWindow {
 public:
  platform::Result<bool> is_visible() override {
    std::lock_guard l(mu);
    if (query_fails) return platform::fail("query failed");
    return visible;
  }
  platform::Result<void> show_and_focus() override { return note("show_and_focus", [&] { visible = true; }); }
  platform::Result<void> hide() override { return note("hide", [&] { visible = false; }); }
  platform::Result<void> unminimize() override { return note("unminimize", [] {}); }

  // Empties the record, so each call returns what happened since the one before.
  std::vector<std::string> take_calls() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  bool visible = false;
  bool query_fails = false;
  std::vector<std::string> calls;

 private:
  // Records the call and applies its change under one lock. The change must not lock mu again, as
  // the mutex is not recursive.
  template <class F>
  platform::Result<void> note(const char* what, F change) {
    std::lock_guard l(mu);
    calls.push_back(what);
    change();
    return {};
  }
};

class FakeShell final : public TrayShell {
 public:
  MainWindow* main_window() override { return has_window ? &window : nullptr; }
  platform::Result<void> set_tray_menu(const platform::TrayMenu& menu) override {
    std::lock_guard l(mu);
    // A menu that is refused is not recorded, so installed() lists the accepted ones.
    if (menu_error) return platform::fail(*menu_error);
    menus.push_back(menu);
    return {};
  }
  // Runs fn before returning and without holding mu, so fn may call back into this shell.
  void post_to_main(std::function<void()> fn) override { fn(); }
  void request_exit(int code) override {
    std::lock_guard l(mu);
    exit_codes.push_back(code);
  }

  std::vector<platform::TrayMenu> installed() {
    std::lock_guard l(mu);
    return menus;
  }
  std::vector<int> exits() {
    std::lock_guard l(mu);
    return exit_codes;
  }

  FakeWindow window;
  bool has_window = true;
  std::mutex mu;
  std::optional<std::string> menu_error;
  std::vector<platform::TrayMenu> menus;
  std::vector<int> exit_codes;
};

// Starting and stopping flip a flag and refresh the tray, as the host
// service manager does.
class FakeService final : public TrayService {
 public:
  platform::awaitable<bool> is_running() override {
    std::lock_guard l(mu);
    co_return running;
  }
  platform::awaitable<platform::Result<bool>> start() override {
    {
      // The lock ends with this block, before the refresh: is_running() takes the same mutex, and
      // a lock must not be held across a co_await that may resume on another thread.
      std::lock_guard l(mu);
      calls.push_back("start");
      // A failed start is still recorded, but leaves running as it was and skips the refresh.
      if (start_error) co_return platform::fail(*start_error);
      running = true;
    }
    if (auto c = ctx.lock()) (void)co_await refresh_tray_menu(c);
    co_return true;
  }
  platform::awaitable<void> stop() override {
    {
      std::lock_guard l(mu);
      calls.push_back("stop");
      running = false;
    }
    if (auto c = ctx.lock()) (void)co_await refresh_tray_menu(c);
  }
  std::vector<std::string> take_calls() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  bool running = false;
  std::optional<std::string> start_error;
  std::vector<std::string> calls;
  // While this is unset or expired, starting and stopping change the flag without a refresh.
  std::weak_ptr<TrayContext> ctx;
};

}  // namespace vexaloft_host_v2_lib::tray::testing
