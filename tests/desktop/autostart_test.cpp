// The start-at-login entry: quoting of its Exec line, and enable / disable /
// is_enabled in a private configuration folder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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

}  // namespace
