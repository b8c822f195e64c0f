/*
 * Connects the tray module to the application's windows and main thread through three hooks:
 * create, refresh and drop. The hooks share one holder, which stays empty until creation succeeds
 * and is emptied again by the drop, so a refresh outside that span succeeds without doing
 * anything. The adapters hold the application weakly and look its windows up at each use, so the
 * tray does not keep it alive through them.
 */
#include "src/lib/tray_shell.h"

#include <mutex>

#include "platform/desktop/main_thread.h"
#include "src/tray/mod.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {
namespace {

constexpr std::string_view kMain = "main";

// The window "main" through the shell, found at every use. Main thread only.
class ShellMainWindow final : public tray::MainWindow {
 public:
  explicit ShellMainWindow(std::weak_ptr<ShellApp> app) : app_(std::move(app)) {}

  platform::Result<bool> is_visible() override {
    auto* w = windows();
    if (!w) return std::unexpected(gone().error());
    return w->is_visible(kMain);
  }
  platform::Result<void> show_and_focus() override { return window::show_main_window(windows()); }
  platform::Result<void> hide() override {
    auto* w = windows();
    if (!w) return gone();
    return w->hide(kMain);
  }
  // Presenting the window lifts it out of the minimized state.
  platform::Result<void> unminimize() override {
    auto* w = windows();
    if (!w) return gone();
    return w->focus(kMain);
  }

  // The strong reference ends on return, so the pointer does not keep the application alive: use
  // it at once and fetch it again next time.
  platform::desktop::WindowOps* windows() const {
    auto app = app_.lock();
    return app ? app->windows() : nullptr;
  }

 private:
  static platform::Result<void> gone() { return platform::fail("the application's windows are gone"); }
  std::weak_ptr<ShellApp> app_;
};

class ShellTray final : public tray::TrayShell {
 public:
  // Members are initialized in declaration order, so app_ must stay declared before main_: the
  // copy has to be taken before the move empties `app`.
  explicit ShellTray(std::weak_ptr<ShellApp> app) : app_(app), main_(std::move(app)) {}

  tray::MainWindow* main_window() override {
    auto* w = main_.windows();
    return w && w->has_window(kMain) ? &main_ : nullptr;
  }
  platform::Result<void> set_tray_menu(const platform::TrayMenu& menu) override {
    // There is no icon until set_icon has run, nor after the drop hook has cleared it.
    if (!icon_) return platform::fail("no tray icon");
    return icon_->set_menu(menu);
  }
  void post_to_main(std::function<void()> fn) override { platform::desktop::invoke_on_main(std::move(fn)); }
  void request_exit(int code) override {
    // The exit belongs to the main thread.
    platform::desktop::invoke_on_main([app = app_, code] {
      if (auto a = app.lock()) a->request_exit(code);
    });
  }

  // Main thread.
  void set_icon(std::unique_ptr<platform::Tray> icon) { icon_ = std::move(icon); }

 private:
  std::weak_ptr<ShellApp> app_;
  ShellMainWindow main_;
  std::unique_ptr<platform::Tray> icon_;
};

// The tray's context once set-up has created the icon.
struct TrayHolder {
  std::mutex mu;
  std::shared_ptr<tray::TrayContext> ctx;
  // Kept as the concrete type because set_icon, which the drop hook needs, is not part of the
  // TrayShell overrides.
  std::shared_ptr<ShellTray> shell;

  // Hands out a copy, so the mutex is not held while a refresh runs and the context survives a
  // drop that happens meanwhile.
  std::shared_ptr<tray::TrayContext> context() {
    std::lock_guard lock(mu);
    return ctx;
  }
};

// The refresh hook is a plain function that returns an awaitable, so its case without a tray needs
// this ready-made success.
platform::awaitable<platform::Result<void>> no_tray() { co_return platform::Result<void>{}; }

}  // namespace

void wire_tray(ShellApp& app) {
  auto holder = std::make_shared<TrayHolder>();
  auto init = [holder](std::shared_ptr<ShellApp> app) -> platform::Result<void> {
    auto shell = std::make_shared<ShellTray>(app);
    auto ctx = std::make_shared<tray::TrayContext>();
    ctx->shell = shell;
    ctx->service = tray::app_service(app);
    ctx->runtime = app->runtime();
    const auto& config = app->config();
    auto icon = tray::init_tray(ctx, config.product_name, platform::TrayIcon{32, 32, config.icon_rgba});
    if (!icon) return std::unexpected(icon.error());
    // The icon is stored before the context is published below; a refresh that finds the context
    // therefore finds the icon too. If init_tray fails, the holder stays empty.
    shell->set_icon(std::move(*icon));
    std::lock_guard lock(holder->mu);
    holder->ctx = std::move(ctx);
    holder->shell = std::move(shell);
    return {};
  };
  auto refresh = [holder](std::shared_ptr<ShellApp>) -> platform::awaitable<platform::Result<void>> {
    auto ctx = holder->context();
    if (!ctx) return no_tray();
    return tray::refresh_tray_menu(std::move(ctx));
  };
  // The icon's menu handler holds the context, which holds the icon: the
  // cycle is broken here, on the main thread that owns the icon.
  auto drop = [holder] {
    // Both references leave the holder under the lock, but the icon is destroyed after it is
    // released, so its destructor never runs with the mutex held. A second drop finds no shell and
    // does nothing.
    std::shared_ptr<ShellTray> shell;
    {
      std::lock_guard lock(holder->mu);
      shell = std::move(holder->shell);
      holder->ctx.reset();
    }
    if (shell) shell->set_icon(nullptr);
  };
  app.set_tray(std::move(init), std::move(refresh), std::move(drop));
}

}  // namespace vexaloft_host_v2_lib
