// The tray as a tray host sees it: a real indicator in its own process
// (tray_demo), read and clicked over the session bus through its
// StatusNotifierItem and dbusmenu objects. Run under xvfb-run and
// dbus-run-session by CTest.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/tray_client.h"

extern char** environ;

namespace {

constexpr const char* kItemPath = support::TrayClient::kItemPath;

// The demo program; killed and reaped when the test ends, however it ends.
class Demo {
 public:
  Demo() {
    const char* path = std::getenv("TRAY_DEMO");
    if (!path) throw std::runtime_error("TRAY_DEMO is not set (run the test through ctest)");
    const std::string parent = std::to_string(::getpid());
    std::vector<char*> argv = {const_cast<char*>(path), const_cast<char*>("--parent"),
                               const_cast<char*>(parent.c_str()), nullptr};
    if (::posix_spawn(&pid_, path, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Demo() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the process has ended.
  std::optional<int> ended() {
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class TrayOverDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(demo_.pid(), 0);
    ASSERT_TRUE(tray_.connected());
    ASSERT_TRUE(tray_.found()) << "the tray item never appeared on the bus";
    // The menu as built, until the first refresh.
    ASSERT_TRUE(shows({"Hide Window", "Start Service", "-", "Quit"})) << ::testing::PrintToString(labels());
  }

  std::optional<std::string> item_property(const char* prop) { return tray_.item_property(prop); }
  std::vector<std::string> labels() { return tray_.labels(); }
  bool shows(const std::vector<std::string>& expected) { return tray_.shows(expected); }
  void click(std::size_t position) { ASSERT_EQ(tray_.click(position), ""); }

  Demo demo_;
  support::TrayClient tray_{demo_.pid()};
};

TEST_F(TrayOverDbus, TheItemCarriesItsIdTitleAndIcon) {
  EXPECT_EQ(item_property("Id"), "tray");
  EXPECT_EQ(item_property("Title"), "Quillory Streamer");
  EXPECT_EQ(item_property("Menu"), std::string(kItemPath) + "/Menu");
  const auto dir = item_property("IconThemePath").value_or("");
  const auto name = item_property("IconName").value_or("");
  const auto file = std::filesystem::path(dir) / (name + ".png");
  int w = 0, h = 0;
  ASSERT_TRUE(gdk_pixbuf_get_file_info(file.c_str(), &w, &h)) << file;
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
}

TEST_F(TrayOverDbus, MenuTextsFollowTheWindowAndTheService) {
  using L = std::vector<std::string>;
  click(1);  // start; the refresh sees the main window hidden, as it starts
  ASSERT_TRUE(shows(L{"Show Window", "Stop Service", "-", "Quit"})) << ::testing::PrintToString(labels());
  click(0);  // shown
  ASSERT_TRUE(shows(L{"Hide Window", "Stop Service", "-", "Quit"})) << ::testing::PrintToString(labels());
  click(1);  // stop
  ASSERT_TRUE(shows(L{"Hide Window", "Start Service", "-", "Quit"})) << ::testing::PrintToString(labels());
  click(0);  // hidden
  ASSERT_TRUE(shows(L{"Show Window", "Start Service", "-", "Quit"})) << ::testing::PrintToString(labels());
}

TEST_F(TrayOverDbus, QuitEndsTheProcessWithZeroAfterItsWait) {
  click(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(demo_.ended()) << "quit did not wait";
  ASSERT_TRUE(support::eventually([&] { return demo_.ended().has_value(); }, std::chrono::seconds(10)));
  const int st = *demo_.ended();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
