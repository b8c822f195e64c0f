#pragma once
// The built-in application configuration: identity, package information,
// the three windows, build and packaging settings, the plug-in sections
// "executor" and "session", security settings (all off), the default window
// icon, the permission catalogue and list, and the front-end asset table.
// Built once at start-up by build_context and read-only afterwards, so any
// thread may read it without a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/acl.h"
#include "src/lib/assets.h"

namespace vexaloft_host_v2_lib::config {

inline constexpr std::string_view kProductName = "Quillory Streamer";
inline constexpr std::string_view kVersion = "0.9.0";
inline constexpr std::string_view kIdentifier = "in.quillory.app";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splashscreen";
inline constexpr std::string_view kNotificationsLabel = "notifications";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
  bool operator==(const SemVer&) const = default;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowEffects {
  std::vector<std::string> effects;  // "mica": a no-op on Linux
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<std::string> color;
};

// One window as configured. Sizes in logical pixels. Properties without a
// Linux equivalent (shadow, contentProtected, windowEffects, the macOS and
// Android ones) are carried as data and ignored by the shell.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::optional<std::string> title;  // absent: the shell's default title
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;  // absent: follow the system
  std::string title_bar_style = "visible";
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::string scroll_bar_style = "default";
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  // All 61 properties under their configuration keys (absent ones as null).
  nlohmann::ordered_json to_json() const;
};

struct BuildSettings {
  std::string dev_url;       // "http://localhost:1420/"
  std::string frontend_dist; // "../dist"
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
};

// Everything off or absent: no content security policy, no isolation, no
// extra headers, no file-asset protocol, no injected global API object.
struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::string pattern = "brownfield";
  bool with_global_api = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;  // "main", "splashscreen", "notifications"
  BuildSettings build;
  PackagingSettings bundle;
  nlohmann::ordered_json plugins;       // "executor", "session"
  SecuritySettings security;
};

inline constexpr std::size_t kIconSide = 32;
using Icon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // RGBA, 4,096 bytes

// The application context handed to the desktop shell.
struct Context {
  AppConfig config;
  PackageInfo package_info;
  const Icon* default_window_icon = nullptr;
  acl::PermissionCatalogue catalogue;
  acl::PermissionList permissions;
  const assets::AssetTable* assets = nullptr;

  // A plug-in section by key, or nothing.
  std::optional<nlohmann::json> plugin_setting(std::string_view key) const;
  // A window's settings by label, or null.
  const WindowSettings* window(std::string_view label) const;
  // The recorded script hash of the asset table.
  std::string_view script_hash() const { return assets->script_hash; }
};

// The 32 x 32 RGBA default window icon (also the tray's icon).
const Icon& default_window_icon();

// Builds the whole context. Cannot fail for the built-in values; meant to run
// on the 8 MiB configuration thread.
std::unique_ptr<Context> build_context(const assets::AssetTable& assets);
// The configuration on its own (the built-in values).
AppConfig build_app_config();

}  // namespace vexaloft_host_v2_lib::config
