// The main and notifications windows on a real X server: the close request
// (also from a page) hides main and keeps it; notifications are placed at the
// bottom-right of the monitor, shown without taking the focus, resized in
// logical pixels; every window is exactly as large as asked. Each step waits
// for what X11 or the page reports; the run's limit only ends a failed test.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/strand.hpp>
#include <sstream>

#include "src/lib/config.h"
#include "src/lib/loading.h"
#include "src/lib/shell_config.h"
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

constexpr auto kLimit = std::chrono::seconds(120);

TEST(DesktopWindows, CloseHidesMainNotificationsPlacedWithoutFocus) {
  Harness h({window("main", "/", true), window("notifications", "/", false)});
  h.pages["/"] = kPage;
  h.granted = {"plugin:window|close"};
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
  // The page's close command of main is its close request: main is hidden,
  // not destroyed, and the page hears "window-hidden".
  h.loaded("main");
  h.loaded("notifications");
  std::string closed;
  h.then([&] {
    h.shell->evaluate_for_test("main", "await window.__QUILLORY_HOST__.invoke('plugin:window|close', { label: 'main' })",
                               [&](std::string r) { closed = r; });
    return true;
  });
  h.then([&] { return !closed.empty() && window_id("test-main").empty(); });
  h.then([&] { return hidden_seen >= 1 && refreshes >= 2; });
  bool hidden_after_close = true;
  h.then([&] {
    hidden_after_close = h.shell->is_visible("main") == false;
    return true;
  });
  // It can be shown again.
  h.then([&] { return win::show_window(*h.app) && !window_id("test-main").empty(); });
  h.then([&] { return win::hide_notifications(*h.app).has_value(); });
  h.then([&] { return window_id("test-notifications").empty(); });

  ASSERT_EQ(h.run(kLimit), 0) << "steps did not finish; main " << main_id << " notifications " << notif_id << " at "
                              << last.x << "," << last.y << " " << last.width << "x" << last.height
                              << " close answered " << closed << " hidden seen " << hidden_seen << " refreshes "
                              << refreshes;
  EXPECT_TRUE(resized.has_value());
  EXPECT_TRUE(shown.has_value());
  EXPECT_EQ(focus_after_show, main_id);
  EXPECT_EQ(closed, "null");
  EXPECT_TRUE(hidden_after_close);
  EXPECT_EQ(hidden_seen, 2);  // every window hears it
  EXPECT_TRUE(h.shell->has_window("main"));
}

// The windows of the real configuration: the splash 600 x 100 in the middle of
// the 1920 x 1080 screen, the notifications window exactly as high as the
// page asks, growing and shrinking, shown or hidden (also below 200 px, and
// also right after another resize), always placed by the size it has.
TEST(DesktopWindows, WindowsTakeExactlyTheRequestedSize) {
  std::vector<WindowSpec> specs;
  for (const auto& settings : vexaloft_host_v2_lib::config::build_app_config().windows) {
    specs.push_back(vexaloft_host_v2_lib::window_spec(settings));
    specs.back().title = "test-" + settings.label;
  }
  Harness h(specs);
  for (const char* page : {"/", "/splashscreen", "/notifications"}) h.pages[page] = "<!doctype html>";
  std::string splash_id, notif_id;
  Geometry splash, last;
  int want = 0;
  h.then([&] { return !(splash_id = window_id("test-splashscreen")).empty(); });
  h.then([&] { return (splash = geometry(splash_id)) == Geometry{660, 490, 600, 100}; });
  // Each row is one turn of the main loop; a shown window is then checked.
  enum Step { kResize, kResizeTwice, kHide, kShow };
  struct Case {
    Step step;
    int height = 0;  // asked (kResizeTwice: asked second), and expected once shown
    int first = 0;   // kResizeTwice: asked first, in the same turn
  };
  const Case cases[] = {
      {kResize, 300}, {kShow, 300},   {kResize, 10},  {kResize, 199},           {kResize, 100},
      {kResize, 120}, {kResize, 227}, {kResize, 120}, {kResize, 300},           {kResize, 120},
      {kResize, 600}, {kResize, 227}, {kResize, 300}, {kResizeTwice, 120, 600}, {kResizeTwice, 500, 150},
      {kHide},        {kResize, 600}, {kResize, 150}, {kShow, 150},             {kResize, 227},
      {kHide},        {kResize, 120}, {kShow, 120},
  };
  bool visible = false;
  for (const auto& c : cases) {
    h.then([&, c] {
      platform::Result<void> r;
      switch (c.step) {
        case kResizeTwice:
          r = win::resize_notifications(*h.app, static_cast<uint32_t>(c.first));
          if (r) r = win::resize_notifications(*h.app, static_cast<uint32_t>(c.height));
          break;
        case kResize:
          r = win::resize_notifications(*h.app, static_cast<uint32_t>(c.height));
          break;
        case kShow:
          r = win::show_notifications(*h.app);
          break;
        case kHide:
          r = win::hide_notifications(*h.app);
          break;
      }
      want = c.height;
      return r.has_value();
    });
    if (c.step == kHide) {
      visible = false;
      h.then([&] { return window_id("test-notifications").empty(); });
      continue;
    }
    if (c.step == kShow) {
      visible = true;
      h.then([&] { return !(notif_id = window_id("test-notifications")).empty(); });
    }
    if (!visible) continue;
    h.then([&, c] { return (last = geometry(notif_id)) == Geometry{1560, 1032 - c.height, 360, c.height}; });
  }
  ASSERT_EQ(h.run(kLimit), 0) << "splash at " << splash.x << "," << splash.y << " " << splash.width << "x"
                              << splash.height << "; notifications asked " << want << " at " << last.x << ","
                              << last.y << " " << last.width << "x" << last.height;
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
    const long holders = h.app.use_count();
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
    // Each hand-over lets go of exactly the references to the app it took.
    h.then([&] { return h.app.use_count() == holders; });
    // What the hand-overs sent a page has reached it, and its answers us, once
    // a script sent after them has run there.
    h.loaded("main");
    if (minimized) h.loaded("splashscreen");
    ASSERT_EQ(h.run(), 0) << "minimized " << minimized << "; references to the app " << h.app.use_count()
                          << ", before the hand-overs " << holders;
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(h.shell->has_window("splashscreen"), minimized);
    EXPECT_EQ(h.shell->is_visible("main"), !minimized);
    EXPECT_EQ(ready_seen, minimized ? 0 : 1);
  }
}

TEST(DesktopWindows, LoadingHandOverMinimizedLeavesWindows) { check_hand_over(true); }

TEST(DesktopWindows, LoadingHandOverReplacesSplash) { check_hand_over(false); }

}  // namespace
