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

}  // namespace

struct Tray::Impl {
  std::function<void(const std::string&)> on_menu;
  std::filesystem::path icon_dir;
  AppIndicator* indicator = nullptr;

  struct ItemClick {
    Impl* impl;
    std::string id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<ItemClick*>(data);
    if (click->impl->on_menu) click->impl->on_menu(click->id);
  }

  GtkWidget* build(const TrayMenu& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      if (!item.separator) {
        g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new ItemClick{this, item.id},
                              [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
                              GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
    }
    gtk_widget_show_all(gtk_menu);
    return gtk_menu;
  }

  ~Impl() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    std::error_code ec;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ec);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, const TrayMenu& menu) {
  auto impl = std::make_unique<Impl>();
  impl->on_menu = std::move(options.on_menu);
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected(dir.error());
  impl->icon_dir = *dir;
  if (auto written = write_png(options.icon, impl->icon_dir / (std::string(kIconName) + ".png")); !written) {
    return std::unexpected(written.error());
  }
  impl->indicator = app_indicator_new_with_path(options.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                impl->icon_dir.c_str());
  if (!impl->indicator) return fail("cannot create the tray icon");
  app_indicator_set_title(impl->indicator, options.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->build(menu)));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Result<void> Tray::set_menu(const TrayMenu& menu) {
  // The old menu is destroyed, not only released: a menu keeps a hidden
  // toplevel window of its own alive.
  GtkMenu* old = app_indicator_get_menu(impl_->indicator);
  if (old) g_object_ref(old);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->build(menu)));
  if (old) {
    gtk_widget_destroy(GTK_WIDGET(old));
    g_object_unref(old);
  }
  return {};
}

}  // namespace platform
