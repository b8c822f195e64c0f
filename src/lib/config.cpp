/*
 * Holds the built-in values for the application's identity, windows, packaging and plug-in
 * sections, and assembles them into the one Context that the shell reads. build_context drives the
 * work: it takes the settings from build_app_config, parses the version with parse_semver, and
 * adds the icon, the permission data and the asset table. The three windows start from a shared
 * base and then set their own differences. The icon is computed at compile time and lives in
 * static storage, so the context only points to it.
 */
#include "src/lib/config.h"

#include <charconv>

namespace vexaloft_host_v2_lib::config {
namespace {

// The default window icon: a ring with a tail (a "Q") in white on a rounded
// teal square, drawn once at compile time. Coordinates are in half pixels so
// the shapes sit on pixel centres.
constexpr Icon draw_icon() {
  Icon px{};
  constexpr int n = static_cast<int>(kIconSide);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // With n = 32, x = 0 gives -31 and x = 31 gives 31, so the drawing is symmetric and all
      // coordinates are odd.
      const int cx = 2 * x + 1 - n, cy = 2 * y + 1 - n;  // centre at 0, half-pixel units
      // Alpha stays 0 for pixels outside the square, which leaves the corners transparent.
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      // Rounded square: inside unless in a corner beyond the corner radius.
      const int ax = cx < 0 ? -cx : cx, ay = cy < 0 ? -cy : cy;
      // inner + rad is 32, just past the outermost coordinate 31, so the straight edges reach the
      // border. Pixel (0, 0) has dx = dy = 11, and 242 > 144 puts it outside; pixel (3, 3) has 5
      // and 5, and 50 puts it inside.
      const int inner = n - 12, rad = 12;
      const bool corner = ax > inner && ay > inner;
      const int dx = ax - inner, dy = ay - inner;
      if (!corner || dx * dx + dy * dy <= rad * rad) {
        r = 20;
        // The vertical gradient stays within a byte: over y = 0 to 31 green falls from 140 to 78
        // and blue rises from 150 to 212.
        g = static_cast<std::uint8_t>(140 - y * 2);
        b = static_cast<std::uint8_t>(150 + y * 2);
        a = 255;
        const int d2 = cx * cx + cy * cy;
        // Squared distances avoid a square root. In half pixels the radii 12 and 20 are 6 and 10
        // pixels: pixel (23, 16) is at (15, 1), and 226 lies between 144 and 400, so it is white.
        const bool ring = d2 >= 12 * 12 && d2 <= 20 * 20;
        // A diagonal band towards the lower right, at most 4 half pixels off the line cx = cy; it
        // starts inside the ring's hole and runs out past its edge.
        const bool tail = cx >= 6 && cy >= 6 && cx - cy >= -4 && cx - cy <= 4 && cx <= 24;
        if (ring || tail) r = g = b = 255;
      }
      // Row-major order, four bytes per pixel: x = 2, y = 1 starts at byte (32 + 2) * 4 = 136.
      const std::size_t i = static_cast<std::size_t>(y * n + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  return px;
}

constexpr Icon kIcon = draw_icon();

// The base for all three windows: no frame, fixed size, transparent. What is not set here or by
// the window itself keeps the default from WindowSettings.
WindowSettings common_window() {
  WindowSettings w;
  w.create = true;
  w.decorations = false;
  w.resizable = false;
  w.transparent = true;
  return w;
}

// An absent value becomes an explicit null, so its key still appears in the JSON.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Cuts the optional parts off the end first, then reads the three numbers from what is left. The
// build part must go first because it may contain a dash: "1.2.3+a-b" has build "a-b" and no
// pre-release part. A '+' or '-' with nothing after it is refused.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto num = text.substr(0, dot);
    // A lone "0" is valid, but "01" is not.
    if (num.empty() || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // Checking the end pointer refuses trailing characters; the error code covers non-digits,
    // signs and values too large for 64 bits.
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order;
// moving a line changes the output.
nlohmann::ordered_json WindowSettings::to_json() const {
  nlohmann::ordered_json j;
  j["label"] = label;
  j["create"] = create;
  j["url"] = url;
  j["userAgent"] = opt(user_agent);
  j["dragDropEnabled"] = drag_drop_enabled;
  j["center"] = center;
  j["x"] = opt(x);
  j["y"] = opt(y);
  j["width"] = width;
  j["height"] = height;
  j["minWidth"] = opt(min_width);
  j["minHeight"] = opt(min_height);
  j["maxWidth"] = opt(max_width);
  j["maxHeight"] = opt(max_height);
  j["preventOverflow"] = opt(prevent_overflow);
  j["resizable"] = resizable;
  j["maximizable"] = maximizable;
  j["minimizable"] = minimizable;
  j["closable"] = closable;
  j["title"] = opt(title);
  j["fullscreen"] = fullscreen;
  j["focus"] = focus;
  j["focusable"] = focusable;
  j["transparent"] = transparent;
  j["maximized"] = maximized;
  j["visible"] = visible;
  j["decorations"] = decorations;
  j["alwaysOnBottom"] = always_on_bottom;
  j["alwaysOnTop"] = always_on_top;
  j["visibleOnAllWorkspaces"] = visible_on_all_workspaces;
  j["contentProtected"] = content_protected;
  j["skipTaskbar"] = skip_taskbar;
  j["windowClassname"] = opt(window_classname);
  j["theme"] = opt(theme);
  j["titleBarStyle"] = title_bar_style;
  // Both branches must be ordered_json for the conditional to have one type.
  j["trafficLightPosition"] = traffic_light_position
                                  ? nlohmann::ordered_json{{"x", traffic_light_position->first},
                                                           {"y", traffic_light_position->second}}
                                  : nlohmann::ordered_json(nullptr);
  j["hiddenTitle"] = hidden_title;
  j["acceptFirstMouse"] = accept_first_mouse;
  j["tabbingIdentifier"] = opt(tabbing_identifier);
  j["additionalBrowserArgs"] = opt(additional_browser_args);
  j["shadow"] = shadow;
  if (window_effects) {
    // A list made up of string-and-value pairs becomes a JSON object, not an array.
    j["windowEffects"] = {{"effects", window_effects->effects},
                          {"state", opt(window_effects->state)},
                          {"radius", opt(window_effects->radius)},
                          {"color", opt(window_effects->color)}};
  } else {
    j["windowEffects"] = nullptr;
  }
  j["incognito"] = incognito;
  j["parent"] = opt(parent);
  j["proxyUrl"] = opt(proxy_url);
  j["zoomHotkeysEnabled"] = zoom_hotkeys_enabled;
  j["browserExtensionsEnabled"] = browser_extensions_enabled;
  j["useHttpsScheme"] = use_https_scheme;
  j["devtools"] = opt(devtools);
  j["backgroundColor"] = opt(background_color);
  j["backgroundThrottling"] = opt(background_throttling);
  j["javascriptDisabled"] = javascript_disabled;
  j["allowLinkPreview"] = allow_link_preview;
  j["disableInputAccessoryView"] = disable_input_accessory_view;
  j["dataDirectory"] = opt(data_directory);
  j["dataStoreIdentifier"] = opt(data_store_identifier);
  j["scrollBarStyle"] = scroll_bar_style;
  j["activityName"] = opt(activity_name);
  j["createdByActivityName"] = opt(created_by_activity_name);
  j["requestedBySceneIdentifier"] = opt(requested_by_scene_identifier);
  j["generalAutofillEnabled"] = general_autofill_enabled;
  return j;
}

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  WindowSettings main = common_window();
  main.label = std::string(kMainLabel);
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 800;
  main.height = 500;
  // Starts hidden while the splash window is the one shown.
  main.visible = false;
  main.focus = true;
  main.shadow = true;
  main.window_effects = WindowEffects{{"mica"}, std::nullopt, std::nullopt, std::nullopt};

  WindowSettings splash = common_window();
  splash.label = std::string(kSplashLabel);
  splash.url = "/splashscreen";
  splash.title = "Loading...";
  splash.width = 600;
  splash.height = 100;
  splash.center = true;
  splash.visible = true;
  splash.focus = true;
  splash.shadow = false;
  splash.always_on_top = true;
  splash.skip_taskbar = true;

  WindowSettings notifications = common_window();
  notifications.label = std::string(kNotificationsLabel);
  notifications.url = "/notifications";
  // No title is set for this window, so it stays absent and is written as null.
  notifications.width = 360;
  notifications.height = 10;  // until the front end sets its real height
  notifications.visible = false;
  notifications.focus = false;
  notifications.shadow = false;
  notifications.always_on_top = true;
  notifications.skip_taskbar = true;
  notifications.content_protected = true;

  c.windows = {std::move(main), std::move(splash), std::move(notifications)};
  c.build = {"http://localhost:1420/", "../dist"};
  c.bundle.icons = {"packages/quillory/32x32.png", "packages/quillory/128x128.png",
                    "packages/quillory/128x128@2x.png", "packages/quillory/icon.icns", "packages/quillory/icon.ico"};
  c.bundle.external_bins = {"bin/TarnWick", "bin/executor"};
  c.plugins = nlohmann::ordered_json::object();
  // Raw string literals keep each backslash as typed, so the pipe name needs no escaping.
  c.plugins["executor"] = {{"config", "config.yaml"}, {"pipe", R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)"}};
  c.plugins["session"] = {{"pipe_prefix", R"(\\.\pipe\Tarnwick\in.quillory.app\Sessions\\)"}};
  return c;
}

const Icon& default_window_icon() { return kIcon; }

std::unique_ptr<Context> build_context(const assets::AssetTable& assets) {
  auto ctx = std::make_unique<Context>();
  ctx->config = build_app_config();
  ctx->package_info.name = std::string(kProductName);
  // Dereferenced without a check, so kVersion must stay in a form parse_semver accepts; "0.9.0"
  // gives 0, 9, 0 with empty pre-release and build parts.
  ctx->package_info.version = *parse_semver(kVersion);
  ctx->package_info.authors = "Vexaloft <support@vexaloft.example>";
  ctx->package_info.description = "Vexaloft Streamer V2";
  ctx->package_info.package_name = "vexaloft-host";
  ctx->default_window_icon = &kIcon;
  ctx->catalogue = acl::build_permission_catalogue();
  // Needs the catalogue filled in by the step before.
  ctx->permissions = acl::build_permission_list(ctx->catalogue);
  // Only the address is kept, so the asset table must outlive the context.
  ctx->assets = &assets;
  return ctx;
}

std::optional<nlohmann::json> Context::plugin_setting(std::string_view key) const {
  const auto it = config.plugins.find(key);
  if (it == config.plugins.end()) return std::nullopt;
  // Going through text turns the ordered value into a plain json one; the caller gets an
  // independent copy, with its object keys sorted.
  return nlohmann::json::parse(it->dump());
}

// Exact match on the label. The pointer refers into config.windows, so it is valid only while the
// context lives and that vector is unchanged.
const WindowSettings* Context::window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace vexaloft_host_v2_lib::config
