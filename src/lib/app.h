#pragma once
// The application handle of the desktop program: the core's AppContext over
// the GTK shell, the built-in configuration and the shared runtime. Tasks and
// commands hold it by shared_ptr.
//
// Thread safety: the AppContext members may be called from any thread (events
// hop to the GTK main thread); windows() and request_exit() belong to the
// main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asio.h"
#include "platform/desktop/shell.h"
#include "platform/result.h"
#include "src/service/app_context.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {

// The start-up record shared by the command line and the loading hand-over.
struct SetupState {
  std::mutex mu;
  bool show_main_window = true;
};

// What the shell needs of the built-in configuration.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::desktop::WindowSpec> windows;
  nlohmann::json plugins = nlohmann::json::object();
  std::vector<uint8_t> icon_rgba;
  std::function<std::optional<platform::desktop::Asset>(std::string_view path)> assets;
  // Whether the permission list grants plug-in command `key` to window `label`.
  std::function<bool(std::string_view label, std::string_view key)> allows;
  // The built-in configuration this was made from (null in tests).
  std::shared_ptr<const void> source;
};

class ShellApp final : public AppContext, public window::WindowHost, public std::enable_shared_from_this<ShellApp> {
 public:
  using TrayRefresh = std::function<platform::awaitable<platform::Result<void>>(std::shared_ptr<ShellApp>)>;
  using TrayInit = std::function<platform::Result<void>(std::shared_ptr<ShellApp>)>;
  // Blocking (the credential store): run on the blocking pool.
  using TokenReader = std::function<platform::Result<std::string>()>;

  ShellApp(std::shared_ptr<const ShellConfig> config, platform::asio::any_io_executor runtime);

  // --- AppContext ---
  std::string identifier() const override;
  std::optional<nlohmann::json> plugin_setting(std::string_view name) const override;
  // The folder of the program, or $QUILLORY_RESOURCE_DIR when set.
  platform::Result<std::filesystem::path> resource_dir() const override;
  // $QUILLORY_LOG_DIR, else $XDG_DATA_HOME (~/.local/share)/<identifier>/logs.
  std::optional<std::filesystem::path> log_dir() const override;
  platform::Result<void> emit(std::string_view event, const nlohmann::json& payload) override;
  platform::Result<void> emit_json_text(std::string_view event, std::string_view payload_json) override;
  platform::awaitable<void> service_state_changed(std::optional<bool> running) override;
  platform::awaitable<platform::Result<std::string>> get_api_token() override;

  const ShellConfig& config() const { return *config_; }
  platform::asio::any_io_executor runtime() const { return runtime_; }

  // --- main thread ---
  // The shell's windows; attached by run() for the life of its event loop.
  void attach(platform::desktop::WindowOps* windows, std::function<void(int)> exit);
  void detach();
  platform::desktop::WindowOps* windows() const override { return windows_.load(); }
  void request_exit(int code);

  // Close requests: a handler per window label; true prevents the close.
  void on_close_request(std::string label, std::function<bool(window::WindowHost&)> handler) override;
  bool close_requested(const std::string& label);

  // Rebuilds the tray menu (window label, service label); nothing without a tray.
  platform::awaitable<platform::Result<void>> refresh_tray_menu();
  // Starts refresh_tray_menu as a detached task on the runtime.
  void spawn_tray_refresh() override;

  // --- seams wired by whoever provides them (all optional) ---
  // `drop` (main thread) lets the tray go when the event loop has ended.
  void set_tray(TrayInit init, TrayRefresh refresh, std::function<void()> drop = {});
  platform::Result<void> init_tray();
  void set_token_reader(TokenReader reader);

 private:
  std::shared_ptr<const ShellConfig> config_;
  platform::asio::any_io_executor runtime_;
  std::atomic<platform::desktop::WindowOps*> windows_{nullptr};
  std::function<void(int)> exit_;
  std::map<std::string, std::function<bool(window::WindowHost&)>> close_handlers_;
  mutable std::mutex hooks_mu_;
  TrayInit tray_init_;
  TrayRefresh tray_refresh_;
  std::function<void()> tray_drop_;
  TokenReader token_reader_;
};

}  // namespace vexaloft_host_v2_lib
