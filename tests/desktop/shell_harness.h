#pragma once
// Runs the real GTK shell inside a test process: a ShellApp over a Shell with
// test windows, pages and a test dispatcher, driven by steps polled on the
// GTK main loop. Needs a display and a session bus (tests/desktop/with-display).
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "platform/desktop/shell.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/lib/app.h"
#include "src/lib/bridge.h"

namespace desktop_test {

using platform::desktop::Call;
using platform::desktop::WindowSpec;
using vexaloft_host_v2_lib::ShellConfig;
using vexaloft_host_v2_lib::ShellApp;

inline WindowSpec window(std::string label, std::string url, bool visible) {
  WindowSpec s;
  s.label = label;
  s.url = std::move(url);
  s.title = "test-" + label;
  s.width = 400;
  s.height = 300;
  s.visible = visible;
  s.decorations = false;
  s.resizable = false;
  return s;
}

// The output of a short command (test helpers only: xdotool queries).
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Harness {
 public:
  using Step = std::function<bool()>;  // true when done; polled until then

  explicit Harness(std::vector<WindowSpec> windows) : runtime_(2) {
    platform::log::init();
    auto config = std::make_shared<ShellConfig>();
    config->product_name = "Quillory Streamer";
    config->version = "0.9.0";
    config->identifier = "in.quillory.app";
    config->windows = std::move(windows);
    config->assets = [this](std::string_view path) -> std::optional<platform::desktop::Asset> {
      auto it = pages.find(std::string(path));
      if (it == pages.end()) return std::nullopt;
      return platform::desktop::Asset{it->second, "text/html"};
    };
    config->allows = [this](std::string_view label, std::string_view key) {
      if (allows) return allows(label, key);
      return (label == "main" || label == "notifications" || label == "splashscreen") && granted.contains(std::string(key));
    };
    config_ = config;
    app = std::make_shared<ShellApp>(config_, runtime_.executor());
    platform::desktop::ShellOptions opts;
    static std::atomic<int> n{0};
    opts.app_id = "in.quillory.test.p" + std::to_string(::getpid()) + "n" + std::to_string(n++);
    opts.assets = config->assets;
    opts.on_call = [this](Call call) {
      vexaloft_host_v2_lib::route_call(*app, [this](Call& c) { return dispatch && dispatch(c); }, std::move(call));
    };
    opts.on_close_request = [this](const std::string& label) { return app->close_requested(label); };
    shell = std::make_unique<platform::desktop::Shell>(std::move(opts));
    app->attach(shell.get(), [this](int code) { shell->request_exit(code); });
  }
  ~Harness() {
    *alive_ = false;
    if (tick_) g_source_remove(tick_);
    if (guard_) g_source_remove(guard_);
    app->detach();
    // Jobs still queued for the main thread (answers, hand-overs) run now,
    // while the runtime they resume on still exists.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // Runs the shell until every step is done (0) or `limit` passes (1). The
  // limit guards against a hang, not against a slow machine.
  int run(std::chrono::seconds limit = std::chrono::seconds(120)) {
    platform::desktop::StartHandlers h;
    h.windows = [this]() -> platform::Result<std::vector<WindowSpec>> { return config_->windows; };
    h.setup = [this](std::vector<std::string>) -> platform::Result<void> {
      if (setup) return setup();
      return {};
    };
    tick_ = g_timeout_add(20, &Harness::tick, this);
    guard_ = g_timeout_add_seconds(static_cast<guint>(limit.count()), &Harness::expire, this);
    return shell->run({"desktop-test"}, std::move(h));
  }

  void then(Step step) { steps_.push_back(std::move(step)); }
  // A step that waits `ms` milliseconds.
  void pause(int ms) {
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    then([until, ms] {
      if (*until == std::chrono::steady_clock::time_point{}) *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      return std::chrono::steady_clock::now() >= *until;
    });
  }

  // A step that evaluates `script` in window `label` until `accept` takes the
  // answer. A question sent while a navigation replaces the page may never be
  // answered (the old page's process is swapped out), so an answer that has
  // not come within two seconds is given up and the question asked again.
  void ask(std::string label, std::string script, std::function<bool(const std::string&)> accept) {
    struct State {
      unsigned asked = 0;  // number of the question in flight, 0 when none
      std::chrono::steady_clock::time_point since;
      bool done = false;
    };
    auto state = std::make_shared<State>();
    then([this, label, script, accept, state] {
      const auto now = std::chrono::steady_clock::now();
      if (!state->done && (state->asked == 0 || now - state->since > std::chrono::seconds(2))) {
        const unsigned n = ++questions_;
        state->asked = n;
        state->since = now;
        shell->evaluate_for_test(label, script, [state, accept, n, alive = alive_](std::string r) {
          // A question given up, or answered while the test's own state is gone.
          if (state->asked != n || !*alive) return;
          state->asked = 0;
          if (accept(r)) state->done = true;
        });
      }
      return state->done;
    });
  }

  // A step that waits until the page of window `label` has loaded.
  void loaded(std::string label) {
    ask(std::move(label), "document.readyState === 'complete' && location.href !== 'about:blank'",
        [](const std::string& r) { return r == "true"; });
  }

  std::map<std::string, std::string> pages;
  std::set<std::string> granted;
  // Replaces `granted` when set.
  std::function<bool(std::string_view label, std::string_view key)> allows;
  std::function<bool(Call&)> dispatch;
  std::function<platform::Result<void>()> setup;
  std::shared_ptr<ShellApp> app;
  std::unique_ptr<platform::desktop::Shell> shell;
  platform::asio::any_io_executor runtime() { return runtime_.executor(); }
  bool expired = false;

 private:
  static gboolean tick(gpointer p) {
    auto* self = static_cast<Harness*>(p);
    while (!self->steps_.empty() && self->steps_.front()()) {
      self->steps_.pop_front();
      ++self->done_;
    }
    if (self->steps_.empty()) {
      g_source_remove(self->guard_);
      self->guard_ = 0;
      self->tick_ = 0;
      self->shell->request_exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean expire(gpointer p) {
    auto* self = static_cast<Harness*>(p);
    self->expired = true;
    self->guard_ = 0;
    std::fprintf(stderr, "harness: step %zu of %zu still not done at the time limit\n", self->done_ + 1,
                 self->done_ + self->steps_.size());
    self->shell->request_exit(1);
    return G_SOURCE_REMOVE;
  }

  platform::Runtime runtime_;
  std::shared_ptr<const ShellConfig> config_;
  std::deque<Step> steps_;
  std::size_t done_ = 0;
  unsigned questions_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  guint guard_ = 0;
  guint tick_ = 0;
};

}  // namespace desktop_test
