// The program as users start it: arguments, the single-instance hand-over,
// fatal start-up errors, the tray icon as a tray host sees it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/fake_executor.h"
#include "support/process_runtime.h"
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
  EXPECT_EQ(second.wait(60s), 0) << second.err();
  EXPECT_EQ(second.err().find("start-up complete"), std::string::npos) << second.err();
  EXPECT_TRUE(support::eventually([] { return visible_window("^Quillory Streamer$"); })) << first.err();

  // An unknown argument handed over does not end the running instance.
  Program bogus(env, {"bogus"});
  EXPECT_EQ(bogus.wait(60s), 0);
  EXPECT_TRUE(first.logged("Unknown argument: bogus"));
  EXPECT_FALSE(first.exited());

  // "exit" handed over ends the running instance with 0.
  Program exit(env, {"exit"});
  EXPECT_EQ(exit.wait(60s), 0) << exit.err();
  EXPECT_EQ(first.wait(30s), 0) << first.err();
}

// "exit" handed over waits for the executor's stop off the main thread: while
// a slow executor runs, the windows and the hand-over of further starts are
// served; the instance ends with 0 once the flow has ended.
TEST(DesktopProgram, ExitFlowLeavesTheLoopLiveWhileTheExecutorRuns) {
  ProgramEnv env;
  const auto calls = env.root / "executor-calls";
  const auto release = env.root / "executor-release";
  const auto executor = env.root / "resources" / "executor.exe";
  {
    std::ofstream exe(executor);
    exe << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\nwhile [ ! -e '" << release.string()
        << "' ]; do sleep 0.05; done\n";
  }
  std::filesystem::permissions(executor, std::filesystem::perms::owner_all);

  Program first(env, {"minimized"});
  ASSERT_TRUE(first.logged("start-up complete")) << first.err();
  Program exit(env, {"exit"});
  EXPECT_EQ(exit.wait(60s), 0) << exit.err();
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(calls); }, 30s)) << first.err();

  // The executor still runs: the main window comes up and a further start is
  // handed over and answered.
  EXPECT_TRUE(support::eventually([] { return visible_window("^Quillory Streamer$"); })) << first.err();
  Program further(env, {"bogus"});
  EXPECT_EQ(further.wait(60s), 0) << further.err();
  EXPECT_TRUE(first.logged("Unknown argument: bogus")) << first.err();
  EXPECT_FALSE(first.exited());

  std::ofstream(release).put('\n');
  EXPECT_EQ(first.wait(30s), 0) << first.err();
  std::ifstream in(calls);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("stop --name ", 0), 0u) << line;
}

// The tray as a tray host drives it: the window item, the service item
// against a real (fake) executor and a backend that never answers, and Quit.
TEST(DesktopProgram, TrayMenuOverDbusDrivesWindowServiceAndQuit) {
  ProgramEnv env;
  // The program's executor pipe in a private pipe folder, served by the fake
  // executor; the backend endpoint refuses connections, so a started host
  // service keeps running while it retries.
  const auto pipes = env.root / "pipes";
  std::filesystem::create_directories(pipes);
  std::filesystem::permissions(pipes, std::filesystem::perms::owner_all);
  const std::string pipe_root = "QUILLORY_PIPE_ROOT=" + pipes.string();
  ::setenv("QUILLORY_PIPE_ROOT", pipes.c_str(), 1);
  {
    std::ofstream config(env.root / "resources" / "config.yaml");
    config << "endpoint: ws://127.0.0.1:1\nverify_client: false\n";
  }
  auto executor = support::FakeExecutor::start(support::process_runtime().executor(),
                                               R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)", {}, {pipe_root});
  ::unsetenv("QUILLORY_PIPE_ROOT");
  ASSERT_TRUE(executor) << executor.error();

  Program p(env, {"minimized"}, {pipe_root});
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

  ASSERT_EQ(tray.click(1), "");
  ASSERT_TRUE(tray.shows(L{"Hide Window", "Stop Service", "-", "Quit"}, 30s))
      << ::testing::PrintToString(tray.labels()) << p.err();
  ASSERT_EQ(tray.click(1), "");
  ASSERT_TRUE(tray.shows(L{"Hide Window", "Start Service", "-", "Quit"}, 30s))
      << ::testing::PrintToString(tray.labels()) << p.err();
  EXPECT_EQ(p.err().find("Failed to start service from tray"), std::string::npos) << p.err();

  // Quit stops a running service too, then waits its second and ends with 0.
  ASSERT_EQ(tray.click(1), "");
  ASSERT_TRUE(tray.shows(L{"Hide Window", "Stop Service", "-", "Quit"}, 30s)) << p.err();
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_EQ(tray.click(3), "");
  EXPECT_EQ(p.wait(30s), 0) << p.err();
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 900ms);
  EXPECT_TRUE(p.logged("Quit requested from tray")) << p.err();
}

// Without an executor the start fails: logged, and the item keeps its text.
TEST(DesktopProgram, TrayServiceStartWithoutExecutorKeepsStartService) {
  ProgramEnv env;
  const auto pipes = env.root / "pipes";
  std::filesystem::create_directories(pipes);
  std::filesystem::permissions(pipes, std::filesystem::perms::owner_all);
  Program p(env, {"minimized"}, {"QUILLORY_PIPE_ROOT=" + pipes.string()});
  ASSERT_TRUE(p.logged("start-up complete")) << p.err();
  support::TrayClient tray(p.pid());
  ASSERT_TRUE(tray.found()) << p.err();
  using L = std::vector<std::string>;
  ASSERT_TRUE(tray.shows(L{"Show Window", "Start Service", "-", "Quit"}, 60s)) << p.err();
  ASSERT_EQ(tray.click(1), "");
  ASSERT_TRUE(p.logged("Failed to start service from tray: ")) << p.err();
  EXPECT_EQ(tray.labels(), (L{"Show Window", "Start Service", "-", "Quit"}));
}

}  // namespace
