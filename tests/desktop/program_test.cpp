// The program as users start it: arguments, the single-instance hand-over,
// fatal start-up errors, the tray icon as a tray host sees it.
#include <gtest/gtest.h>

#include "support/tray_client.h"
#include "tests/desktop/program.h"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;

TEST(DesktopProgram, UnknownArgumentStopsStartUpWithoutWindows) {
  ProgramEnv env;
  for (const char* arg : {"--minimized", "Minimized", "minimized "}) {
    Program p(env, {arg});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(), 101) << arg;
    EXPECT_NE(p.err().find(std::string("Failed to setup app: Unknown argument: ") + arg + "\n"), std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("shown"), std::string::npos) << p.err();
  }
}

TEST(DesktopProgram, MissingPluginSectionStopsStartUp) {
  ProgramEnv env;
  for (const auto& [section, text] : {std::pair{"executor", "Failed to setup app: executor not configured"},
                                      std::pair{"session", "Failed to setup app: session not configured"}}) {
    Program p(env, {}, {std::string("QUILLORY_TEST_DROP_PLUGIN=") + section});
    EXPECT_EQ(p.wait(), 101) << section;
    EXPECT_NE(p.err().find(text), std::string::npos) << p.err();
  }
}

TEST(DesktopProgram, FailedInstallEndsWithMinusOne) {
  ProgramEnv env;  // no executor in the resource folder: the flow fails
  Program p(env, {"install"});
  EXPECT_EQ(p.wait(60s), 255);
  EXPECT_NE(p.err().find("Failed to install service "), std::string::npos) << p.err();
}

TEST(DesktopProgram, NormalStartShowsOnlyTheSplash) {
  ProgramEnv env;
  Program p(env, {});
  ASSERT_TRUE(p.logged("start-up complete")) << p.err();
  EXPECT_TRUE(support::eventually([] { return visible_window("^Loading\\.\\.\\.$"); }));
  EXPECT_FALSE(visible_window("^Quillory Streamer$"));
  EXPECT_NE(p.err().find("window splashscreen shown"), std::string::npos);
  EXPECT_EQ(p.err().find("window main shown"), std::string::npos);
  EXPECT_EQ(p.err().find("window notifications shown"), std::string::npos);
}

TEST(DesktopProgram, MinimizedThenSecondStartsHandOver) {
  ProgramEnv env;
  Program first(env, {"minimized"});
  ASSERT_TRUE(first.logged("start-up complete")) << first.err();
  EXPECT_EQ(first.err().find("shown"), std::string::npos) << first.err();
  EXPECT_FALSE(visible_window("^Loading\\.\\.\\.$"));

  // A second start without arguments ends at once and brings main up.
  Program second(env, {});
  EXPECT_EQ(second.wait(10s), 0) << second.err();
  EXPECT_EQ(second.err().find("start-up complete"), std::string::npos) << second.err();
  EXPECT_TRUE(support::eventually([] { return visible_window("^Quillory Streamer$"); })) << first.err();

  // An unknown argument handed over does not end the running instance.
  Program bogus(env, {"bogus"});
  EXPECT_EQ(bogus.wait(10s), 0);
  EXPECT_TRUE(first.logged("Unknown argument: bogus"));
  EXPECT_FALSE(first.exited());

  // "exit" handed over ends the running instance with 0.
  Program exit(env, {"exit"});
  EXPECT_EQ(exit.wait(10s), 0) << exit.err();
  EXPECT_EQ(first.wait(30s), 0) << first.err();
}

TEST(DesktopProgram, TrayMenuOverDbusAndQuitEndsWithZero) {
  ProgramEnv env;
  Program p(env, {"minimized"});
  ASSERT_TRUE(p.logged("start-up complete")) << p.err();
  support::TrayClient tray(p.pid());
  ASSERT_TRUE(tray.connected());
  ASSERT_TRUE(tray.found()) << p.err();
  EXPECT_EQ(tray.item_property("Id"), "tray");
  EXPECT_EQ(tray.item_property("Title"), "Quillory Streamer");
  // Started minimized: once the front end's hand-over has refreshed the menu,
  // it offers to show the hidden main window.
  using L = std::vector<std::string>;
  ASSERT_TRUE(tray.shows(L{"Show Window", "Start Service", "-", "Quit"}, 60s))
      << ::testing::PrintToString(tray.labels()) << p.err();
  ASSERT_EQ(tray.click(0), "");
  ASSERT_TRUE(tray.shows(L{"Hide Window", "Start Service", "-", "Quit"})) << ::testing::PrintToString(tray.labels());
  EXPECT_TRUE(support::eventually([] { return visible_window("^Quillory Streamer$"); }));

  ASSERT_EQ(tray.click(3), "");
  EXPECT_EQ(p.wait(30s), 0) << p.err();
}

}  // namespace
