// The main and notifications windows on a real X server: the close request
// hides main and keeps it; notifications are placed at the bottom-right of the
// monitor, shown without taking the focus, resized in logical pixels.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/strand.hpp>
#include <sstream>

#include "src/lib/loading.h"
#include "src/window/mod.h"
#include "tests/desktop/shell_harness.h"

namespace {

using namespace desktop_test;
namespace win = vexaloft_host_v2_lib::window;

constexpr const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
window.__QUILLORY_EVENTS__ = { "window-hidden": { 1: () => window.__QUILLORY_HOST__.invoke("hidden_seen") } };
</script>)HTML";

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

std::string window_id(const std::string& title) {
  return command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
}

Geometry geometry(const std::string& id) {
  Geometry g;
  std::istringstream in(command_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto key = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

TEST(DesktopWindows, CloseHidesMainNotificationsPlacedWithoutFocus) {
  Harness h({window("main", "/", true), window("notifications", "/", false)});
  h.pages["/"] = kPage;
  std::atomic<int> refreshes{0};
  int hidden_seen = 0;
  h.app->set_tray({}, [&](std::shared_ptr<ShellApp>) -> platform::awaitable<platform::Result<void>> {
    ++refreshes;
    co_return platform::Result<void>{};
  });
  h.dispatch = [&](Call& c) {
    if (c.cmd != "hidden_seen") return false;
    ++hidden_seen;
    c.reply->resolve("null");
    return true;
  };
  h.setup = [&] { return win::setup_window_close_handler(*h.app); };

  std::string main_id, notif_id;
  Geometry last;
  h.then([&] { return !(main_id = window_id("test-main")).empty(); });
  // Focus reaches X once the window is viewable: ask again until it has.
  h.then([&] { return win::show_window(*h.app) && command_output("xdotool getwindowfocus 2>/dev/null") == main_id; });
  platform::Result<void> resized, shown;
  h.then([&] {
    resized = win::resize_notifications(*h.app, 300);
    shown = win::show_notifications(*h.app);
    return true;
  });
  // 1920 x 1080 at scale 1: right edge on the monitor's, bottom 48 px above it.
  h.then([&] { return !(notif_id = window_id("test-notifications")).empty(); });
  h.then([&] {
    last = geometry(notif_id);
    return last == Geometry{1560, 732, 360, 300};
  });
  std::string focus_after_show;
  h.then([&] {
    focus_after_show = command_output("xdotool getwindowfocus 2>/dev/null");
    return true;
  });
  // A resize places it again at once, with the requested size.
  h.then([&] { return win::resize_notifications(*h.app, 200).has_value(); });
  h.then([&] {
    last = geometry(notif_id);
    return last == Geometry{1560, 832, 360, 200};
  });
  // The close request of main hides it; the window and the process stay.
  h.loaded("main");
  h.loaded("notifications");
  h.then([&] { return h.shell->request_close("main").has_value(); });
  h.then([&] { return window_id("test-main").empty(); });
  h.then([&] { return hidden_seen >= 1 && refreshes >= 2; });
  h.then([&] { return win::hide_notifications(*h.app).has_value(); });
  h.then([&] { return window_id("test-notifications").empty(); });

  ASSERT_EQ(h.run(), 0) << "steps did not finish; main " << main_id << " notifications " << notif_id << " at " << last.x << ","
                       << last.y << " " << last.width << "x" << last.height << " hidden seen " << hidden_seen
                       << " refreshes " << refreshes;
  EXPECT_TRUE(resized.has_value());
  EXPECT_TRUE(shown.has_value());
  EXPECT_EQ(focus_after_show, main_id);
  EXPECT_TRUE(h.shell->has_window("main"));
  EXPECT_EQ(h.shell->is_visible("main"), false);
}

TEST(DesktopWindows, MissingWindowsAnswerTheirTexts) {
  Harness h({window("splashscreen", "/", true)});
  h.pages["/"] = "<!doctype html>";
  platform::Result<void> close_handler, show, hide, show_n, hide_n, resize_n;
  h.then([&] {
    close_handler = win::setup_window_close_handler(*h.app);
    show = win::show_window(*h.app);
    hide = win::hide_window(*h.app);
    show_n = win::show_notifications(*h.app);
    hide_n = win::hide_notifications(*h.app);
    resize_n = win::resize_notifications(*h.app, 10);
    return true;
  });
  ASSERT_EQ(h.run(), 0);
  for (const auto* r : {&close_handler, &show, &hide}) EXPECT_EQ(r->error().message, "Main window not found");
  for (const auto* r : {&show_n, &hide_n, &resize_n}) EXPECT_EQ(r->error().message, "Notifications window not found");
}

}  // namespace

namespace {

using namespace desktop_test;
namespace lib = vexaloft_host_v2_lib;

constexpr const char* kReadyPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
window.__QUILLORY_EVENTS__ = { "app-ready": { 1: () => window.__QUILLORY_HOST__.invoke("ready_seen") } };
</script>)HTML";

// The hand-over: main shown and focused, splash closed, "app-ready" to every
// window; a second call finds no splash and changes nothing; "minimized"
// leaves both windows alone. Every call refreshes the tray.
void check_hand_over(bool minimized) {
  {
    Harness h({window("main", "/", false), window("splashscreen", "/", true)});
    h.pages["/"] = kReadyPage;
    auto state = std::make_shared<lib::SetupState>();
    state->show_main_window = !minimized;
    h.app->states().manage(state);
    std::atomic<int> refreshes{0};
    h.app->set_tray({}, [&](std::shared_ptr<ShellApp>) -> platform::awaitable<platform::Result<void>> {
      ++refreshes;
      co_return platform::Result<void>{};
    });
    int ready_seen = 0;
    h.dispatch = [&](Call& c) {
      if (c.cmd != "ready_seen") return false;
      ++ready_seen;
      c.reply->resolve("null");
      return true;
    };
    h.loaded("main");
    h.loaded("splashscreen");
    std::atomic<int> replies{0};
    auto hand_over = [&] {
      platform::asio::co_spawn(platform::asio::make_strand(h.runtime()), lib::mark_frontend_loaded(h.app),
                               [&replies](std::exception_ptr e, platform::Result<void> r) {
                                 if (!e && r) ++replies;
                               });
      return true;
    };
    h.then(hand_over);
    h.then([&] { return replies == 1; });
    if (!minimized) h.then([&] { return ready_seen == 1 && !window_id("test-main").empty(); });
    h.then(hand_over);
    h.then([&] { return replies == 2; });
    h.pause(300);
    const long holders = h.app.use_count();
    ASSERT_EQ(h.run(), 0) << "minimized " << minimized;
    // Each hand-over lets go of exactly the references to the app it took.
    EXPECT_EQ(h.app.use_count(), holders);
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(h.shell->has_window("splashscreen"), minimized);
    EXPECT_EQ(h.shell->is_visible("main"), !minimized);
    EXPECT_EQ(ready_seen, minimized ? 0 : 1);
  }
}

TEST(DesktopWindows, LoadingHandOverMinimizedLeavesWindows) { check_hand_over(true); }

TEST(DesktopWindows, LoadingHandOverReplacesSplash) { check_hand_over(false); }

}  // namespace
