/*
 * Finds the session bus connection on which a given process serves its tray item, then reads the
 * item's properties and menu and sends clicks to it, all with blocking D-Bus calls. Call found()
 * first: it stores the connection's name in owner_, and until then the other reads come back empty
 * without touching the bus. The menu is fetched anew for each layout(), which labels(), shows()
 * and click() build on.
 */
#pragma once
// A tray host's view of a tray icon in another process: its
// StatusNotifierItem and dbusmenu objects read and clicked over the session
// bus. The item is found by the process that serves it.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace support {

class TrayClient {
 public:
  static constexpr const char* kItemPath = "/org/ayatana/NotificationItem/tray";
  static constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
  static constexpr const char* kMenuIface = "com.canonical.dbusmenu";

  struct Entry {
    // The number the menu's server gave the item; click() sends this, not the position.
    int id = 0;
    std::string label;  // "-" for a separator
  };

  // The connection is shared within the process, so the destructor drops only our reference. On
  // failure it is null, which connected() reports.
  explicit TrayClient(pid_t pid) : pid_(pid) { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
  ~TrayClient() {
    if (bus_) g_object_unref(bus_);
  }
  TrayClient(const TrayClient&) = delete;
  TrayClient& operator=(const TrayClient&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // Whether the process serves a tray item with a menu (polled until `limit`).
  bool found(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return find(); }, limit);
  }

  std::optional<std::string> item_property(const char* prop) {
    GVariant* r = call(owner_, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kItemIface, prop), "(v)");
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    // "v" unpacks a new reference, so the inner value and the reply are each released below.
    g_variant_get(r, "(v)", &v);
    std::string out;
    // An object path, such as the value of "Menu", is read like a string. Other types become
    // GVariant text: a boolean gives "true" or "false".
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    } else {
      gchar* printed = g_variant_print(v, FALSE);
      out = printed;
      g_free(printed);
    }
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  // The top level of the menu (dbusmenu GetLayout).
  std::vector<Entry> layout() {
    const std::string menu_path = item_property("Menu").value_or("");
    std::vector<Entry> out;
    if (menu_path.empty()) return out;
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty list asks for every
    // property.
    GVariant* r = call(owner_, menu_path.c_str(), kMenuIface, "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    // The reply is (revision, root), and the root is (id, properties, children): hence child 1,
    // then child 2.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      // The null skips the item's own children, so submenus are not listed.
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* text = nullptr;
      // "&s" borrows the text from props, so it is copied into the label before props is released.
      // An item with neither property keeps an empty label and still holds its position.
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

  // Whether the menu shows `expected` (polled until `limit`).
  bool shows(const std::vector<std::string>& expected, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return labels() == expected; }, limit);
  }

  // Clicks the item at `position` of the menu as it is now (dbusmenu Event
  // "clicked"); the error's text, or empty on success.
  std::string click(std::size_t position) {
    // Separators count: in "Open", "-", "Quit", position 2 is "Quit" and 3 is an error.
    const auto entries = layout();
    if (entries.size() <= position) return "the menu has no item " + std::to_string(position);
    const std::string menu_path = item_property("Menu").value_or("");
    GError* err = nullptr;
    GVariant* r = call(owner_, menu_path.c_str(), kMenuIface, "Event",
                       g_variant_new("(isvu)", entries[position].id, "clicked", g_variant_new_int32(0), 0u), "()",
                       &err);
    if (!r) {
      std::string text = err ? err->message : "Event failed";
      if (err) g_error_free(err);
      return text;
    }
    g_variant_unref(r);
    return {};
  }

 private:
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply, GError** err = nullptr) {
    if (!bus_ || dest.empty()) {
      // Fresh arguments hold a floating reference that the bus call would consume; without a call
      // they must be released here.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return nullptr;
    }
    // Waits at most 5000 ms; a reply of another type than `reply` also gives null. The caller
    // releases the result.
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, args, G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, err);
  }

  // The unique bus name of the process that serves the tray item (a process
  // may hold more than one connection).
  bool find() {
    // A name found earlier is kept while it still answers; otherwise the search starts afresh.
    if (!owner_.empty() && item_property("Menu").has_value()) return true;
    owner_.clear();
    std::vector<std::string> candidates;
    {
      GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, "(as)");
      if (!names) return false;
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name)) {
        // Only unique names start with ':'; well-known names are further names of the same
        // connections.
        if (name[0] != ':') continue;
        GVariant* pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
        // The connection may have closed since the names were listed.
        if (!pid) continue;
        guint32 p = 0;
        g_variant_get(pid, "(u)", &p);
        g_variant_unref(pid);
        if (static_cast<pid_t>(p) == pid_) candidates.emplace_back(name);
      }
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    for (const auto& name : candidates) {
      // item_property() asks owner_, so each candidate is set there to be tried, and the first
      // with a "Menu" stays.
      owner_ = name;
      if (item_property("Menu").has_value()) return true;
    }
    owner_.clear();
    return false;
  }

  pid_t pid_;
  GDBusConnection* bus_ = nullptr;
  std::string owner_;
};

}  // namespace support
