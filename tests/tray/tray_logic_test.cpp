// The tray's texts and actions over fake windows and a fake service.
#include <gtest/gtest.h>

#include "fake_tray_shell.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/eventually.h"
#include "support/process_runtime.h"

namespace vexaloft_host_v2_lib::tray {
namespace {

using testing::FakeService;
using testing::FakeShell;

using Texts = std::pair<std::string, std::string>;
// Items 0 and 1 are the window and service toggles, in the order build_tray_menu gives them; at()
// throws if a menu is shorter.
Texts texts(const platform::TrayMenu& m) { return {m.at(0).text, m.at(1).text}; }

// Each test gets its own shell, service and context, while the executor is shared by the whole
// process. The context is wired to the fakes before a test body can send an event.
class Tray : public ::testing::Test {
 protected:
  Tray() {
    ctx->shell = shell;
    ctx->service = service;
    ctx->runtime = support::process_runtime().executor();
    ctx->quit_wait = std::chrono::milliseconds(50);
    service->ctx = ctx;
  }
  std::pair<std::string, std::string> refreshed() {
    // block_on returns once the refresh has ended, so the last installed menu is the one it made.
    auto r = platform::block_on(refresh_tray_menu(ctx));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return texts(shell->installed().back());
  }
  // Waits for the `n`th installed menu (a refresh runs as a task).
  std::pair<std::string, std::string> menu_number(std::size_t n) {
    // Counts from 1 and waits for at least n menus, then picks the nth, so a later refresh cannot
    // change what is compared.
    EXPECT_TRUE(support::eventually([&] { return shell->installed().size() >= n; }));
    return texts(shell->installed().at(n - 1));
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<TrayContext> ctx = std::make_shared<TrayContext>();
};

TEST(TrayMenu, BuiltWithTheFirstTexts) {
  // The third entry is the separator: no id, no text, and the last field true.
  const platform::TrayMenu expected = {{"toggle_window", "Hide Window", false},
                                       {"toggle_service", "Start Service", false},
                                       {"", "", true},
                                       {"quit", "Quit", false}};
  EXPECT_EQ(build_tray_menu(), expected);
  auto menu = build_tray_menu();
  EXPECT_TRUE(set_item_text(menu, "quit", "Leave"));
  // An id that no item has is reported as false.
  EXPECT_FALSE(set_item_text(menu, "nothing", "x"));
}

// A failed query reads like a hidden window, whereas a missing window keeps the text the menu is
// first built with.
TEST(TrayMenu, WindowLabelTable) {
  EXPECT_EQ(toggle_window_label(MainWindowState::Visible), "Hide Window");
  EXPECT_EQ(toggle_window_label(MainWindowState::Hidden), "Show Window");
  EXPECT_EQ(toggle_window_label(MainWindowState::QueryFailed), "Show Window");
  EXPECT_EQ(toggle_window_label(MainWindowState::Missing), "Hide Window");
}

TEST_F(Tray, RefreshFollowsTheWindowAndTheService) {
  EXPECT_EQ(refreshed(), Texts("Show Window", "Start Service"));
  shell->window.visible = true;
  service->running = true;
  EXPECT_EQ(refreshed(), Texts("Hide Window", "Stop Service"));
  // The window is still marked visible here, so the changed label shows that a failed query
  // outweighs it.
  shell->window.query_fails = true;
  EXPECT_EQ(refreshed().first, "Show Window");
  // The query would still fail, but without a window the label for a missing one applies.
  shell->has_window = false;
  EXPECT_EQ(refreshed().first, "Hide Window");

  shell->menu_error = "no tray icon";
  auto r = platform::block_on(refresh_tray_menu(ctx));
  ASSERT_FALSE(r);
  // The shell's error comes back from the refresh with its text unchanged.
  EXPECT_EQ(r.error().text(), "no tray icon");
}

TEST_F(Tray, ToggleWindowFollowsTheVisibilityAtTheClick) {
  platform::log::Capture logs;
  on_tray_menu_event(ctx, "toggle_window");  // hidden: show and focus, no unminimize
  EXPECT_EQ(shell->window.take_calls(), std::vector<std::string>{"show_and_focus"});
  // Waiting for the menu of this click before sending the next keeps the numbering exact: click
  // one gives menu 1, click two menu 2, click three menu 3.
  EXPECT_EQ(menu_number(1).first, "Hide Window");

  on_tray_menu_event(ctx, "toggle_window");
  EXPECT_EQ(shell->window.take_calls(), std::vector<std::string>{"hide"});
  EXPECT_EQ(menu_number(2).first, "Show Window");
  EXPECT_TRUE(logs.contains("Tray menu item clicked: toggle_window"));

  // A failed query counts as hidden.
  shell->window.query_fails = true;
  on_tray_menu_event(ctx, "toggle_window");
  EXPECT_EQ(shell->window.take_calls(), std::vector<std::string>{"show_and_focus"});
  // The window was just shown, yet the refresh asks again and that query fails too, so the label
  // stays at Show.
  EXPECT_EQ(menu_number(3).first, "Show Window");
}

TEST_F(Tray, NoMainWindowMeansNoActionAndNoRefresh) {
  shell->has_window = false;
  on_tray_menu_event(ctx, "toggle_window");
  on_tray_icon_event(ctx, TrayIconEvent::LeftButtonUp);
  on_tray_menu_event(ctx, "unknown");
  // A refresh made afterwards is the first one installed.
  (void)platform::block_on(refresh_tray_menu(ctx));
  // An event that had installed a menu of its own would raise this count above 1.
  EXPECT_EQ(shell->installed().size(), 1u);
}

TEST_F(Tray, OnlyALeftButtonReleaseActsAndItUnminimizesBeforeShowing) {
  for (auto ignored : {TrayIconEvent::LeftButtonDown, TrayIconEvent::RightClick, TrayIconEvent::DoubleClick,
                       TrayIconEvent::Enter, TrayIconEvent::Move, TrayIconEvent::Leave}) {
    on_tray_icon_event(ctx, ignored);
  }
  EXPECT_TRUE(shell->window.take_calls().empty());
  on_tray_icon_event(ctx, TrayIconEvent::LeftButtonUp);
  // Unlike the menu item, which calls show_and_focus alone, a click on the icon first restores a
  // minimized window.
  EXPECT_EQ(shell->window.take_calls(), (std::vector<std::string>{"unminimize", "show_and_focus"}));
  EXPECT_EQ(menu_number(1).first, "Hide Window");
  on_tray_icon_event(ctx, TrayIconEvent::LeftButtonUp);
  // The window is visible after the first release, so the second one hides it.
  EXPECT_EQ(shell->window.take_calls(), std::vector<std::string>{"hide"});
}

TEST_F(Tray, ToggleServiceStartsOrStops) {
  on_tray_menu_event(ctx, "toggle_service");
  // The start runs as a task. Its menu must be awaited before the next click, which would
  // otherwise not be sure to find the service running.
  EXPECT_EQ(menu_number(1).second, "Stop Service");
  on_tray_menu_event(ctx, "toggle_service");
  EXPECT_EQ(menu_number(2).second, "Start Service");
  EXPECT_EQ(service->take_calls(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Tray, AFailedStartIsLoggedAndChangesNothing) {
  platform::log::Capture logs;
  service->start_error = "host configuration missing";
  on_tray_menu_event(ctx, "toggle_service");
  // The log line is the sign that the failed start has been handled; only after it does the check
  // for an absent menu mean anything.
  ASSERT_TRUE(support::eventually([&] { return logs.contains("Failed to start service from tray: host configuration missing"); }));
  EXPECT_TRUE(shell->installed().empty());
}

TEST_F(Tray, QuitStopsTheServiceThenExitsWithZero) {
  platform::log::Capture logs;
  service->running = true;
  on_tray_menu_event(ctx, "quit");
  // Stop and exit happen in the background, so the recorded exit is what ends the wait. The list
  // must then hold exactly one exit, with code 0.
  ASSERT_TRUE(support::eventually([&] { return !shell->exits().empty(); }));
  EXPECT_EQ(shell->exits(), std::vector<int>{0});
  EXPECT_EQ(service->take_calls(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(logs.contains("Quit requested from tray"));
  // The stop (with its refresh) came before the exit.
  EXPECT_EQ(shell->installed().size(), 1u);
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::tray
