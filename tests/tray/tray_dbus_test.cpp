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

extern char** environ;

namespace {

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/tray";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

struct Entry {
  int id = 0;
  std::string label;  // "-" for a separator
};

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
    GError* err = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus_) << (err ? err->message : "");
    ASSERT_TRUE(support::eventually([&] { return find_demo(); })) << "the tray item never appeared on the bus";
    // The menu as built, until the first refresh.
    ASSERT_TRUE(shows({"Hide Window", "Start Service", "-", "Quit"})) << ::testing::PrintToString(labels());
  }
  void TearDown() override {
    if (bus_) g_object_unref(bus_);
  }

  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply, GError** err = nullptr) {
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
  }

  // The demo's unique name: the bus name whose process is the demo and
  // which serves the tray item.
  bool find_demo() {
    GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, "(as)");
    if (!names) return false;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!pid) continue;
      guint32 p = 0;
      g_variant_get(pid, "(u)", &p);
      g_variant_unref(pid);
      if (static_cast<pid_t>(p) == demo_.pid()) owner_ = name;
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return !owner_.empty() && item_property("Menu").has_value();
  }

  std::optional<std::string> item_property(const char* prop) {
    GVariant* r = call(owner_, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kItemIface, prop), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : g_variant_print(v, FALSE);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  std::vector<Entry> layout() {
    const std::string menu_path = item_property("Menu").value_or("");
    std::vector<Entry> out;
    GVariant* r = call(owner_, menu_path.c_str(), kMenuIface, "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") {
        e.label = "-";
      } else if (g_variant_lookup(props, "label", "&s", &text)) {
        e.label = text;
      }
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(e);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& e : layout()) out.push_back(e.label);
    return out;
  }

  // Clicks the item at `position` of the menu as it is now.
  void click(std::size_t position) {
    const auto entries = layout();
    ASSERT_GT(entries.size(), position);
    const std::string menu_path = item_property("Menu").value_or("");
    GError* err = nullptr;
    GVariant* r = call(owner_, menu_path.c_str(), kMenuIface, "Event",
                       g_variant_new("(isvu)", entries[position].id, "clicked", g_variant_new_int32(0), 0u), "()",
                       &err);
    ASSERT_TRUE(r) << (err ? err->message : "");
    g_variant_unref(r);
  }

  bool shows(const std::vector<std::string>& expected) {
    return support::eventually([&] { return labels() == expected; }, std::chrono::seconds(10));
  }

  Demo demo_;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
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
