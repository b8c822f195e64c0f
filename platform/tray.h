#pragma once
// The notification-area icon with its menu (StatusNotifierItem through
// libayatana-appindicator; the menu is exported over D-Bus as dbusmenu).
//
// Linux trays report no left click on the icon: a click opens the menu, so
// the menu must offer everything a click would do.
//
// Thread: every member, the constructor and the destructor belong to the
// GTK main thread; the menu handler is called there too.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// One menu entry: a text item with an id, or a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width x height pixels, 4 bytes each, rows top-down
};

struct TrayOptions {
  std::string id;       // names the indicator on the bus
  std::string tooltip;  // shown by the tray host as the item's title
  TrayIcon icon;
  // The id of a clicked text item.
  std::function<void(const std::string& id)> on_menu;
};

class Tray {
 public:
  // Shows the icon with `menu`. Errors: an icon of the wrong size, an icon
  // file that cannot be written.
  static Result<std::unique_ptr<Tray>> create(TrayOptions options, const TrayMenu& menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows `menu`: the texts are changed in place when only they differ,
  // otherwise a new menu replaces the old one, which is destroyed once the
  // main loop is idle (dbusmenu may still deliver a click from it).
  Result<void> set_menu(const TrayMenu& menu);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
