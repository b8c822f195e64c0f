#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform {
namespace {

constexpr const char* kIconName = "tray-icon";

// A private folder for the icon file: tray hosts load icons by name from a
// theme path, not from memory.
Result<std::filesystem::path> make_icon_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "quillory-tray-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    tmpl = (std::filesystem::temp_directory_path() / "quillory-tray-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("cannot create a folder for the tray icon");
  }
  return std::filesystem::path(tmpl);
}

Result<void> write_png(const TrayIcon& icon, const std::filesystem::path& file) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return fail("the tray icon is not width x height RGBA pixels");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4, nullptr, nullptr);
  GError* err = nullptr;
  const gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = err ? err->message : "cannot write the tray icon";
    if (err) g_error_free(err);
    return fail(text);
  }
  return {};
}

// The indicator without its fallback: when no tray host watches the bus,
// the stock indicator falls back to an XEmbed status icon whose set-up reads
// past the end of the icon theme's search path (it walks the heap until it
// meets a non-null word). Our tray is a StatusNotifierItem only: without a
// host there is no icon until one appears.
GType sni_indicator_type() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    const GType t = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "QuillorySniIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
          auto* c = static_cast<AppIndicatorClass*>(klass);
          c->fallback = nullptr;
          c->unfallback = nullptr;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags{});
    g_once_init_leave(&type, t);
  }
  return static_cast<GType>(type);
}

// What a menu item's click reaches. The items' signal closures share it, and
// the tray clears it when it goes: a click that dbusmenu delivers late, from a
// menu already replaced, must not reach a tray that is gone.
struct ClickTarget {
  std::function<void(const std::string&)> on_menu;
};

struct ItemClick {
  std::shared_ptr<ClickTarget> target;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<ItemClick*>(data);
  // Copied first: the handler may let the tray go.
  auto target = click->target;
  const std::string id = click->id;
  if (target->on_menu) target->on_menu(id);
}

// Same entries, ids and separators in the same order: only texts differ.
bool same_shape(const TrayMenu& a, const TrayMenu& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].separator != b[i].separator || a[i].id != b[i].id) return false;
  }
  return true;
}

// Destroys a menu that dbusmenu no longer exports, once the main loop is idle.
// dbusmenu's items keep raw pointers to the menu's widgets and a click it has
// already accepted is delivered from a default-priority source that holds the
// old item; destroying the widgets at once would let that click, and the
// item's own clean-up, write into freed widgets. A low-priority idle runs only
// after those sources. When the loop never runs again the menu is left to the
// process's end, which is harmless.
void destroy_when_idle(GtkWidget* menu) {
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer p) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(p));
        return G_SOURCE_REMOVE;
      },
      menu, [](gpointer p) { g_object_unref(p); });
}

}  // namespace

struct Tray::Impl {
  std::shared_ptr<ClickTarget> target = std::make_shared<ClickTarget>();
  std::filesystem::path icon_dir;
  AppIndicator* indicator = nullptr;
  // The exported menu (one reference of ours) and its entries, in order.
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> widgets;
  TrayMenu shown;

  void build(const TrayMenu& entries) {
    GtkWidget* gtk_menu = gtk_menu_new();
    g_object_ref_sink(gtk_menu);
    std::vector<GtkWidget*> built;
    for (const auto& item : entries) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new ItemClick{target, item.id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
                              GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
      built.push_back(w);
    }
    gtk_widget_show_all(gtk_menu);
    GtkWidget* old = menu;
    menu = gtk_menu;
    widgets = std::move(built);
    shown = entries;
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (old) destroy_when_idle(old);
  }

  // The texts of the exported menu changed in place: dbusmenu follows a
  // label's change and tells the tray host, and no widget goes away.
  void relabel(const TrayMenu& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].separator || entries[i].text == shown[i].text) continue;
      gtk_menu_item_set_label(GTK_MENU_ITEM(widgets[i]), entries[i].text.c_str());
      shown[i].text = entries[i].text;
    }
  }

  ~Impl() {
    target->on_menu = nullptr;
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      // Drops the indicator's D-Bus objects and its reference on the menu.
      g_object_unref(indicator);
    }
    if (menu) destroy_when_idle(menu);
    std::error_code ec;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, const TrayMenu& menu) {
  auto impl = std::make_unique<Impl>();
  impl->target->on_menu = std::move(options.on_menu);
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected(dir.error());
  impl->icon_dir = *dir;
  if (auto written = write_png(options.icon, impl->icon_dir / (std::string(kIconName) + ".png")); !written) {
    return std::unexpected(written.error());
  }
  impl->indicator = APP_INDICATOR(g_object_new(sni_indicator_type(), "id", options.id.c_str(), "category",
                                               "ApplicationStatus", "icon-name", kIconName, "icon-theme-path",
                                               impl->icon_dir.c_str(), nullptr));
  if (!impl->indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(impl->indicator, options.tooltip.c_str());
  impl->build(menu);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Result<void> Tray::set_menu(const TrayMenu& menu) {
  if (same_shape(menu, impl_->shown)) {
    impl_->relabel(menu);
  } else {
    impl_->build(menu);
  }
  return {};
}

}  // namespace platform
