// The start-at-login entry: quoting of its Exec line, and enable / disable /
// is_enabled in a private configuration folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/autostart.h"
#include "tests/desktop/program.h"

namespace {

namespace autostart = vexaloft_host_v2_lib::autostart;

TEST(Autostart, ExecLineQuoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/quillory/quillory-streamer", "/opt/quillory/quillory-streamer"},
      {"/opt/My Apps/q", "\"/opt/My Apps/q\""},
      {"/opt/a\"b/q", "\"/opt/a\\\\\"b/q\""},
      {"/opt/$HOME/q", "\"/opt/\\\\$HOME/q\""},
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
      {"/opt/100%/q", "/opt/100%%/q"},
      {"/opt/`x`/q", "\"/opt/\\\\`x\\\\`/q\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(autostart::exec_quote(in), out) << in;
}

TEST(Autostart, EnableDisableInTheConfigFolder) {
  desktop_test::ProgramEnv env;
  ::setenv("XDG_CONFIG_HOME", (env.root / "config").c_str(), 1);
  EXPECT_EQ(autostart::is_enabled("in.quillory.app"), false);
  ASSERT_TRUE(autostart::enable("in.quillory.app", "Quillory Streamer", "/opt/My Apps/quillory-streamer"));
  EXPECT_EQ(autostart::is_enabled("in.quillory.app"), true);
  std::ifstream in(env.root / "config" / "autostart" / "in.quillory.app.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/My Apps/quillory-streamer\" minimized\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\nName=Quillory Streamer\n"), std::string::npos);
  ASSERT_TRUE(autostart::disable("in.quillory.app"));
  EXPECT_EQ(autostart::is_enabled("in.quillory.app"), false);
  EXPECT_TRUE(autostart::disable("in.quillory.app"));  // already off: still fine
  ::unsetenv("XDG_CONFIG_HOME");
}

// Links planted in the autostart folder, at the entry's name or at any name
// a writer might use on the way, are replaced, never written through.
TEST(Autostart, PlantedLinksAreNeverWrittenThrough) {
  namespace fs = std::filesystem;
  desktop_test::ProgramEnv env;
  ::setenv("XDG_CONFIG_HOME", (env.root / "config").c_str(), 1);
  const fs::path folder = env.root / "config" / "autostart", victim = env.root / "victim";
  fs::create_directories(folder);
  std::ofstream(victim) << "untouched";
  const fs::path entry = folder / "in.quillory.app.desktop";
  for (const fs::path& link : {fs::path(entry.string() + ".tmp"), entry})
    fs::create_symlink(victim, link);

  ASSERT_TRUE(autostart::enable("in.quillory.app", "Quillory Streamer", "/opt/q"));
  std::ifstream in(victim);
  std::stringstream victim_text;
  victim_text << in.rdbuf();
  EXPECT_EQ(victim_text.str(), "untouched");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
  EXPECT_TRUE(autostart::is_enabled("in.quillory.app"));
  // Nothing else is left in the folder: the planted link and the entry.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"in.quillory.app.desktop", "in.quillory.app.desktop.tmp"}));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
