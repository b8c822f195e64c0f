/*
 * Pins the application's built-in configuration by building a context from a small asset table and
 * comparing its values with literals. The tests cover identity and package data, version parsing,
 * the pipe names in the plugin sections, the three windows and the default icon. Many expectations
 * are exact strings or counts, so a deliberate change to the configuration has to be made here as
 * well.
 */
#include "src/lib/config.h"

#include <gtest/gtest.h>

namespace vexaloft_host_v2_lib::config {
namespace {

// Holds no files, only a script hash with a recognisable value, so the tests can see that the
// context passes on the table's own hash.
const assets::AssetTable kNoAssets{{}, "'sha256-x'"};

TEST(AppConfig, IdentityAndPackageInformation) {
  const auto ctx = build_context(kNoAssets);
  EXPECT_EQ(ctx->config.product_name, "Quillory Streamer");
  EXPECT_EQ(ctx->config.version, "0.9.0");
  EXPECT_EQ(ctx->config.identifier, "in.quillory.app");
  EXPECT_EQ(ctx->package_info.name, "Quillory Streamer");
  // The text "0.9.0" has to come out as numbers, with the pre-release and build parts left empty.
  EXPECT_EQ(ctx->package_info.version, (SemVer{0, 9, 0, "", ""}));
  EXPECT_EQ(ctx->package_info.description, "Vexaloft Streamer V2");
  EXPECT_EQ(ctx->package_info.package_name, "vexaloft-host");
  EXPECT_FALSE(ctx->package_info.authors.empty());
  EXPECT_EQ(ctx->config.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(ctx->config.build.frontend_dist, "../dist");
  EXPECT_EQ(ctx->config.bundle.icons,
            (std::vector<std::string>{"packages/quillory/32x32.png", "packages/quillory/128x128.png",
                                      "packages/quillory/128x128@2x.png", "packages/quillory/icon.icns",
                                      "packages/quillory/icon.ico"}));
  EXPECT_EQ(ctx->config.bundle.external_bins, (std::vector<std::string>{"bin/TarnWick", "bin/executor"}));
  EXPECT_FALSE(ctx->config.security.csp);
  EXPECT_FALSE(ctx->config.security.with_global_api);
  EXPECT_EQ(ctx->script_hash(), "'sha256-x'");
  // Exact totals, so granting or dropping even one permission fails here until the number is
  // updated too.
  EXPECT_EQ(ctx->permissions.allowed.size(), 103u);
  EXPECT_EQ(ctx->catalogue.permission_count(), 356u);
}

TEST(AppConfig, SemVerParsing) {
  // The part after "-" runs up to "+", giving "rc.1", and the rest, "b5", is the build.
  EXPECT_EQ(parse_semver("1.22.3-rc.1+b5"), (SemVer{1, 22, 3, "rc.1", "b5"}));
  // Exactly three numbers are required. A leading zero as in "01", a fourth number, or nothing
  // after "-" or "+" makes the text invalid.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3.4", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppConfig, PluginSectionsHoldTheExactPipeNames) {
  const auto ctx = build_context(kNoAssets);
  const auto executor = ctx->plugin_setting("executor");
  const auto session = ctx->plugin_setting("session");
  ASSERT_TRUE(executor && session);
  EXPECT_EQ(*executor, (nlohmann::json{{"config", "config.yaml"},
                                       {"pipe", "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Executor"}}));
  const std::string prefix = (*session)["pipe_prefix"];
  // Each pair of backslashes in the literal is one real character, so the prefix ends in two
  // backslashes. Session names are appended directly, and "S1" therefore follows both of them.
  EXPECT_EQ(prefix, "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Sessions\\\\");
  EXPECT_TRUE(prefix.ends_with("Sessions\\\\"));
  EXPECT_EQ(prefix + "S1", "\\\\.\\pipe\\Tarnwick\\in.quillory.app\\Sessions\\\\S1");
  EXPECT_TRUE(executor->at("pipe").get<std::string>().ends_with("Executor"));
  EXPECT_EQ(session->size(), 1u);
  // A section that isn't configured gives nothing, and the lookup is case-sensitive: "executor"
  // exists, "Executor" doesn't.
  EXPECT_FALSE(ctx->plugin_setting("shell"));
  EXPECT_FALSE(ctx->plugin_setting("Executor"));
}

TEST(AppConfig, ThreeWindowsInOrderWithTheirProperties) {
  const auto ctx = build_context(kNoAssets);
  const auto& w = ctx->config.windows;
  // Stops the test on a wrong count, since the lines below index up to w[2].
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].label, "main");
  EXPECT_EQ(w[1].label, "splashscreen");
  EXPECT_EQ(w[2].label, "notifications");
  // Compares addresses: the lookup by label returns the stored window itself, not a copy, and a
  // null pointer when no label matches exactly.
  ASSERT_EQ(ctx->window("notifications"), &w[2]);
  EXPECT_EQ(ctx->window("Main"), nullptr);

  // The rows that differ between the windows: main, splash, notifications.
  const auto j = [&](int i) { return w[i].to_json(); };
  // Each row is read with at(), which throws on an absent key, so a property without a value must
  // still be written out as null, as the title of the notifications window is. The JSON type keeps
  // insertion order and compares by it, so the keys inside "windowEffects" must also come in this
  // order.
  const std::vector<std::pair<const char*, std::array<nlohmann::ordered_json, 3>>> rows = {
      {"url", {"index.html", "/splashscreen", "/notifications"}},
      {"title", {"Quillory Streamer", "Loading...", nullptr}},
      {"width", {800.0, 600.0, 360.0}},
      {"height", {500.0, 100.0, 10.0}},
      {"center", {false, true, false}},
      {"visible", {false, true, false}},
      {"focus", {true, true, false}},
      {"transparent", {true, true, true}},
      {"decorations", {false, false, false}},
      {"resizable", {false, false, false}},
      {"shadow", {true, false, false}},
      {"alwaysOnTop", {false, true, true}},
      {"skipTaskbar", {false, true, true}},
      {"contentProtected", {false, false, true}},
      {"windowEffects",
       {nlohmann::ordered_json{{"effects", {"mica"}}, {"state", nullptr}, {"radius", nullptr}, {"color", nullptr}},
        nullptr, nullptr}},
      {"create", {true, true, true}},
  };
  for (const auto& [key, values] : rows)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(j(i).at(key), values[i]) << key << " of " << w[i].label;

  // The properties shared by all three.
  for (int i = 0; i < 3; ++i) {
    const auto o = j(i);
    // The rows above name 16 keys and the lists below 7, 12 and 23, plus two style values, which
    // makes 60. The count covers the remaining one and catches any property added without a
    // matching check.
    EXPECT_EQ(o.size(), 61u);
    for (const char* k : {"maximizable", "minimizable", "closable", "focusable", "dragDropEnabled",
                          "allowLinkPreview", "generalAutofillEnabled"})
      EXPECT_EQ(o.at(k), true) << k;
    for (const char* k : {"fullscreen", "maximized", "alwaysOnBottom", "visibleOnAllWorkspaces", "hiddenTitle",
                          "acceptFirstMouse", "incognito", "zoomHotkeysEnabled", "browserExtensionsEnabled",
                          "useHttpsScheme", "javascriptDisabled", "disableInputAccessoryView"})
      EXPECT_EQ(o.at(k), false) << k;
    for (const char* k : {"x", "y", "minWidth", "minHeight", "maxWidth", "maxHeight", "preventOverflow",
                          "userAgent", "windowClassname", "theme", "trafficLightPosition", "tabbingIdentifier",
                          "additionalBrowserArgs", "parent", "proxyUrl", "devtools", "backgroundThrottling",
                          "backgroundColor", "dataDirectory", "dataStoreIdentifier", "activityName",
                          "createdByActivityName", "requestedBySceneIdentifier"})
      EXPECT_TRUE(o.at(k).is_null()) << k;
    EXPECT_EQ(o.at("titleBarStyle"), "visible");
    EXPECT_EQ(o.at("scrollBarStyle"), "default");
  }
}

TEST(AppConfig, DefaultWindowIconIs32By32Rgba) {
  const Icon& icon = default_window_icon();
  // 32 x 32 pixels at four bytes each make 4096.
  EXPECT_EQ(icon.size(), 4096u);
  // The context refers to the one shared icon and holds no copy of it.
  EXPECT_EQ(build_context(kNoAssets)->default_window_icon, &icon);
  std::size_t opaque = 0, clear = 0;
  // Starts at index 3 and steps by four to read only the alpha bytes, 1024 in total. Anything
  // below 255 counts as clear, including half-transparent edge pixels.
  for (std::size_t i = 3; i < icon.size(); i += 4) (icon[i] == 255 ? opaque : clear) += 1;
  EXPECT_GT(opaque, 800u);  // a drawn shape with transparent corners
  EXPECT_GT(clear, 0u);
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::config
