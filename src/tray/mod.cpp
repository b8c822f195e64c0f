/*
 * Builds the tray menu, keeps its labels in step with the window and the service, and carries out
 * clicks. A menu or icon event acts on the window directly, while service and quit work is spawned
 * on the runtime so that the handler returns at once. A refresh hops to the main thread to read
 * the window, asks the service for its state, then hops again to install the finished menu.
 * Handlers and tasks share one TrayContext and hold references that keep it alive.
 */
#include "src/tray/mod.h"

#include "platform/log.h"
#include "platform/desktop/main_thread.h"
#include "platform/runtime.h"

namespace vexaloft_host_v2_lib::tray {
namespace {

constexpr const char* kTarget = "vexaloft_host_v2_lib::tray";

// Runs `fn` on the main thread and awaits its value; an error when the main
// loop dropped it unrun (the application is ending).
template <class T>
platform::awaitable<platform::Result<T>> on_main(std::shared_ptr<TrayShell> shell, std::function<T()> fn) {
  auto post = [shell](std::function<void()> job) { shell->post_to_main(std::move(job)); };
  auto answer = platform::desktop::hop_to_main(post, std::move(fn));
  auto value = co_await std::move(answer);
  if (!value) co_return platform::fail("the main loop is gone");
  co_return std::move(*value);
}

void spawn_task(const std::shared_ptr<TrayContext>& ctx, platform::awaitable<void> task, std::string what) {
  platform::spawn(ctx->runtime, std::move(task), kTarget, std::move(what));
}

}  // namespace

MainWindowState query_main_window(TrayShell& shell) {
  MainWindow* w = shell.main_window();
  if (!w) return MainWindowState::Missing;
  auto visible = w->is_visible();
  if (!visible) return MainWindowState::QueryFailed;
  return *visible ? MainWindowState::Visible : MainWindowState::Hidden;
}

// The label matches what a click would do: toggle_main_window shows the window when the visibility
// query fails, so QueryFailed reads "Show Window". Missing keeps the text the menu starts with.
std::string toggle_window_label(MainWindowState state) {
  switch (state) {
    case MainWindowState::Hidden:
    case MainWindowState::QueryFailed:
      return "Show Window";
    case MainWindowState::Visible:
    case MainWindowState::Missing:
      break;
  }
  return "Hide Window";
}

// The ids are matched as literals in on_tray_menu_event and refresh_tray_menu, so a renamed id
// must change there too. The two toggle texts are starting values that a refresh replaces.
platform::TrayMenu build_tray_menu() {
  return {{"toggle_window", "Hide Window", false},
          {"toggle_service", "Start Service", false},
          {"", "", true},
          {"quit", "Quit", false}};
}

// Separators are skipped, so an empty id cannot match one. With no match the menu is unchanged,
// and refresh_tray_menu ignores the false.
bool set_item_text(platform::TrayMenu& menu, std::string_view id, std::string text) {
  for (auto& item : menu) {
    if (!item.separator && item.id == id) {
      item.text = std::move(text);
      return true;
    }
  }
  return false;
}

platform::Result<std::unique_ptr<platform::Tray>> init_tray(std::shared_ptr<TrayContext> ctx,
                                                            const std::string& product_name,
                                                            platform::TrayIcon icon) {
  QLOG_INFO(kTarget, "Initializing system tray");
  platform::TrayOptions options;
  options.id = kTrayId;
  options.tooltip = product_name.empty() ? kDefaultTooltip : product_name;
  options.icon = std::move(icon);
  // The tray lives as long as the application; the handler keeps the context.
  options.on_menu = [ctx](const std::string& id) { on_tray_menu_event(ctx, id); };
  auto tray = platform::Tray::create(std::move(options), build_tray_menu());
  if (!tray) return std::unexpected(tray.error());
  QLOG_INFO(kTarget, "System tray initialized successfully");
  return tray;
}

platform::awaitable<platform::Result<void>> refresh_tray_menu(std::shared_ptr<TrayContext> ctx) {
  auto menu = build_tray_menu();
  auto shell = ctx->shell;
  // The main-thread jobs are locals, never temporaries of the co_await:
  // g++ 12 destroys such temporaries twice.
  std::function<std::string()> read_label = [shell] { return toggle_window_label(query_main_window(*shell)); };
  auto label = co_await on_main(shell, std::move(read_label));
  if (!label) co_return std::unexpected(label.error());
  // The service is asked between the two hops, so the main thread is not held while this waits.
  const bool running = co_await ctx->service->is_running();
  set_item_text(menu, "toggle_window", *label);
  set_item_text(menu, "toggle_service", running ? "Stop Service" : "Start Service");
  // The lambda copies the menu as it stands, so both labels must be set before this line.
  std::function<platform::Result<void>()> install = [shell, menu] { return shell->set_tray_menu(menu); };
  auto installed = co_await on_main(shell, std::move(install));
  // There are two layers of failure: this one means the job was not run, while *installed carries
  // the result of set_tray_menu itself.
  if (!installed) co_return std::unexpected(installed.error());
  co_return *installed;
}

void spawn_tray_refresh(std::shared_ptr<TrayContext> ctx) {
  // The context is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
  // but captures live in the lambda object, which is gone once this function returns.
  auto task = [](std::shared_ptr<TrayContext> ctx) -> platform::awaitable<void> {
    (void)co_await refresh_tray_menu(ctx);
  };
  spawn_task(ctx, task(ctx), "tray refresh");
}

namespace {
// Hides a visible main window, else brings it up (the icon's click also
// unminimizes it, the menu item does not); then refreshes the menu. Nothing
// when the window is gone.
void toggle_main_window(const std::shared_ptr<TrayContext>& ctx, bool unminimize) {
  MainWindow* w = ctx->shell->main_window();
  if (!w) return;
  auto visible = w->is_visible();
  if (visible && *visible) {
    (void)w->hide();
  } else {
    if (unminimize) (void)w->unminimize();
    (void)w->show_and_focus();
  }
  // The refresh reads the visibility again, so the label follows the window's real state even if
  // hide or show failed.
  spawn_tray_refresh(ctx);
}
}  // namespace

void on_tray_menu_event(std::shared_ptr<TrayContext> ctx, const std::string& id) {
  QLOG_INFO(kTarget, "Tray menu item clicked: {}", id);
  if (id == "toggle_window") {
    toggle_main_window(ctx, /*unminimize=*/false);
  } else if (id == "toggle_service") {
    spawn_task(ctx, toggle_service_from_tray(ctx), "tray service toggle");
  } else if (id == "quit") {
    QLOG_INFO(kTarget, "Quit requested from tray");
    spawn_task(ctx, quit_from_tray(ctx), "tray quit");
  }
}

void on_tray_icon_event(std::shared_ptr<TrayContext> ctx, TrayIconEvent event) {
  if (event != TrayIconEvent::LeftButtonUp) return;
  QLOG_INFO(kTarget, "Tray icon left-clicked");
  toggle_main_window(ctx, /*unminimize=*/true);
}

platform::awaitable<void> toggle_service_from_tray(std::shared_ptr<TrayContext> ctx) {
  if (co_await ctx->service->is_running()) {
    // stop() has no failure to report; it refreshes the menu itself.
    co_await ctx->service->stop();
    co_return;
  }
  auto started = co_await ctx->service->start();
  // Only an error is logged; the bool of a successful start is not examined.
  if (!started) QLOG_ERROR(kTarget, "Failed to start service from tray: {}", started.error().text());
}

platform::awaitable<void> quit_from_tray(std::shared_ptr<TrayContext> ctx) {
  // The order matters: the service is stopped first, and the pause then leaves time for tasks
  // still winding down, since dropping a service handle signals shutdown without waiting. Exit
  // comes last.
  co_await ctx->service->stop();
  co_await platform::sleep_for(ctx->quit_wait);
  ctx->shell->request_exit(0);
}

}  // namespace vexaloft_host_v2_lib::tray
