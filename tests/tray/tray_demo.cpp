// A small GTK program with the real tray icon, a real main window and a
// stand-in service switch, for tests that drive the tray from outside over
// D-Bus. Usage: tray_demo --parent PID (it dies with that process).
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "fake_tray_shell.h"
#include "platform/desktop/main_thread.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace {

using namespace vexaloft_host_v2_lib::tray;

// Adapts a GtkWidget to the MainWindow interface. It keeps a plain pointer and never frees the
// widget, which main creates and destroys.
class GtkMainWindow final : public MainWindow {
 public:
  explicit GtkMainWindow(GtkWidget* w) : w_(w) {}
  platform::Result<bool> is_visible() override { return gtk_widget_get_visible(w_) != FALSE; }
  platform::Result<void> show_and_focus() override {
    gtk_widget_show(w_);
    gtk_window_present(GTK_WINDOW(w_));
    return {};
  }
  // The comma runs the GTK call, which returns nothing, and then yields an empty success result.
  platform::Result<void> hide() override { return gtk_widget_hide(w_), platform::Result<void>(); }
  platform::Result<void> unminimize() override { return gtk_window_deiconify(GTK_WINDOW(w_)), platform::Result<void>(); }

 private:
  GtkWidget* w_;
};

class GtkShell final : public TrayShell {
 public:
  explicit GtkShell(GtkWidget* main) : window_(main) {}
  MainWindow* main_window() override { return &window_; }
  platform::Result<void> set_tray_menu(const platform::TrayMenu& menu) override {
    // The pointer is null until main has stored the created icon, and again once the loop has
    // ended, so a menu update at those times gets an error instead of a null dereference.
    if (!tray) return platform::fail("no tray icon");
    return tray->set_menu(menu);
  }
  void post_to_main(std::function<void()> fn) override { platform::desktop::invoke_on_main(std::move(fn)); }
  void request_exit(int code) override {
    // One task on the main thread stores the code and then stops the loop, so the value is in
    // place when gtk_main returns and main reads it.
    post_to_main([this, code] {
      exit_code = code;
      gtk_main_quit();
    });
  }

  platform::Tray* tray = nullptr;
  int exit_code = -1;

 private:
  GtkMainWindow window_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--parent") != 0) return 2;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl call; an earlier death shows
  // as a changed parent id.
  if (::getppid() != std::atoi(argv[2])) return 3;  // the parent is already gone
  platform::log::init();
  gtk_init(&argc, &argv);

  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window), "main");
  auto shell = std::make_shared<GtkShell>(main_window);
  auto service = std::make_shared<testing::FakeService>();
  platform::Runtime runtime(2);
  auto ctx = std::make_shared<TrayContext>();
  ctx->shell = shell;
  ctx->service = service;
  ctx->runtime = runtime.executor();
  service->ctx = ctx;

  platform::TrayIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  // The 4096 bytes start at zero, four to a pixel, so red and green stay 0.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i + 2] = 0xff;  // blue
    icon.rgba[i + 3] = 0xff;
  }
  auto tray = init_tray(ctx, "Quillory Streamer", std::move(icon));
  if (!tray) {
    QLOG_ERROR("tray_demo", "{}", tray.error().text());
    return 4;
  }
  shell->tray = tray->get();
  gtk_main();
  // The shell only borrows the icon, so its pointer is cleared before reset destroys the object.
  shell->tray = nullptr;
  tray->reset();
  gtk_widget_destroy(main_window);
  return shell->exit_code;
}
