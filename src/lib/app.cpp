/*
 * Connects background work to the desktop shell by moving each job to the thread that may do it:
 * events go to the GTK main thread, token reads to the blocking pool and tray refreshes to the
 * runtime. Events can be sent between attach and detach; outside that span they fail. The tray and
 * token callbacks are shared between threads under one mutex and are copied or moved out before
 * being called, so none runs with the lock held.
 */
#include "src/lib/app.h"

#include <cstdlib>

#include "platform/blocking.h"
#include "platform/desktop/main_thread.h"
#include "platform/log.h"
#include "platform/program.h"
#include "platform/runtime.h"

namespace vexaloft_host_v2_lib {
namespace {
constexpr const char* kLog = "vexaloft_host_v2_lib";

// Unset and empty variables look the same to the callers, which treat both as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

// The object must be owned by a shared_ptr before events or tray work start, since
// shared_from_this throws std::bad_weak_ptr otherwise. `config` is dereferenced without a test and
// must not be null.
ShellApp::ShellApp(std::shared_ptr<const ShellConfig> config, platform::asio::any_io_executor runtime)
    : config_(std::move(config)), runtime_(std::move(runtime)) {}

std::string ShellApp::identifier() const { return config_->identifier; }

std::optional<nlohmann::json> ShellApp::plugin_setting(std::string_view name) const {
  auto it = config_->plugins.find(name);
  // A missing name gives nullopt, whereas a setting whose value is JSON null comes back as a
  // present null.
  if (it == config_->plugins.end()) return std::nullopt;
  return *it;
}

platform::Result<std::filesystem::path> ShellApp::resource_dir() const {
  if (auto dir = env("QUILLORY_RESOURCE_DIR"); !dir.empty()) return std::filesystem::path(dir);
  auto exe = platform::program_path();
  if (!exe) return platform::fail("cannot resolve the program's folder: " + exe.error().message);
  return exe->parent_path();
}

std::optional<std::filesystem::path> ShellApp::log_dir() const {
  // The override is used as it stands, without the identifier or "logs" appended. With just
  // HOME=/home/u and identifier "x" the result is /home/u/.local/share/x/logs.
  if (auto dir = env("QUILLORY_LOG_DIR"); !dir.empty()) return std::filesystem::path(dir);
  std::filesystem::path base;
  if (auto xdg = env("XDG_DATA_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (auto home = env("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / config_->identifier / "logs";
}

platform::Result<void> ShellApp::emit(std::string_view event, const nlohmann::json& payload) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw from
  // dump.
  return emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

platform::Result<void> ShellApp::emit_json_text(std::string_view event, std::string_view payload_json) {
  // An early answer for the caller. Success afterwards means the event was handed over, not that a
  // window received it.
  if (!windows_.load()) return platform::fail("the application's windows are gone");
  // Any thread -> GTK main thread: the web views belong to it. The text goes
  // as it is, so the payload keeps its key order.
  platform::desktop::invoke_on_main(
      [self = shared_from_this(), name = std::string(event), text = std::string(payload_json)] {
        // Loaded again because detach may have cleared the pointer since the first test. The
        // lambda owns copies of both texts, as the caller's views may be gone by now.
        if (auto* w = self->windows_.load()) (void)w->emit(name, text);
      });
  return {};
}

platform::awaitable<platform::Result<void>> ShellApp::refresh_tray_menu() {
  TrayRefresh refresh;
  {
    // The lock ends with this block: held across co_await, it could block other threads for the
    // whole refresh and be released on a different thread.
    std::lock_guard lock(hooks_mu_);
    refresh = tray_refresh_;
  }
  if (!refresh) co_return platform::Result<void>{};
  auto self = shared_from_this();
  co_return co_await refresh(std::move(self));
}

platform::awaitable<void> ShellApp::service_state_changed(std::optional<bool> running) {
  // An undelivered event changes nothing: the next change shows it again.
  if (running) (void)emit("service_running", *running);
  if (auto r = co_await refresh_tray_menu(); !r) QLOG_DEBUG(kLog, "tray refresh failed: {}", r.error().message);
}

platform::awaitable<platform::Result<std::string>> ShellApp::get_api_token() {
  TokenReader reader;
  {
    std::lock_guard lock(hooks_mu_);
    reader = token_reader_;
  }
  if (!reader) co_return platform::fail("token storage is not available yet");
  // The credential store waits on D-Bus: never on a runtime thread.
  co_return co_await platform::run_blocking(std::move(reader));
}

void ShellApp::attach(platform::desktop::WindowOps* windows, std::function<void(int)> exit) {
  // Set before the windows are published, so whoever sees them finds the exit callback in place.
  exit_ = std::move(exit);
  windows_.store(windows);
}

void ShellApp::detach() {
  // Cleared first, so events still on their way to the main thread find no windows while the tray
  // is being dropped.
  windows_.store(nullptr);
  exit_ = nullptr;
  std::function<void()> drop;
  {
    std::lock_guard lock(hooks_mu_);
    drop = std::move(tray_drop_);
  }
  if (drop) drop();
}

void ShellApp::request_exit(int code) {
  // Does nothing before attach or after detach.
  if (exit_) exit_(code);
}

void ShellApp::on_close_request(std::string label, std::function<bool(window::WindowHost&)> handler) {
  // A second handler for the same label replaces the first.
  close_handlers_[std::move(label)] = std::move(handler);
}

bool ShellApp::close_requested(const std::string& label) {
  auto it = close_handlers_.find(label);
  // A window without a handler gives false, so its close goes ahead.
  return it != close_handlers_.end() && it->second(*this);
}

void ShellApp::spawn_tray_refresh() {
  // Main thread -> runtime: the refresh may wait, the main thread must not.
  platform::spawn(
      runtime_,
      [self = shared_from_this()]() -> platform::awaitable<void> {
        if (auto r = co_await self->refresh_tray_menu(); !r) {
          QLOG_DEBUG(kLog, "tray refresh failed: {}", r.error().message);
        }
      },
      kLog, "tray refresh");
}

void ShellApp::set_tray(TrayInit init, TrayRefresh refresh, std::function<void()> drop) {
  // All three are replaced under one lock, so the hooks of two trays are not seen mixed.
  std::lock_guard lock(hooks_mu_);
  tray_init_ = std::move(init);
  tray_refresh_ = std::move(refresh);
  tray_drop_ = std::move(drop);
}

platform::Result<void> ShellApp::init_tray() {
  TrayInit init;
  {
    std::lock_guard lock(hooks_mu_);
    init = tray_init_;
  }
  // Having no tray counts as success.
  if (!init) return {};
  return init(shared_from_this());
}

void ShellApp::set_token_reader(TokenReader reader) {
  std::lock_guard lock(hooks_mu_);
  token_reader_ = std::move(reader);
}

}  // namespace vexaloft_host_v2_lib
