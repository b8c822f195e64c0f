/*
 * Turns the built-in application context into the ShellConfig the shell works from. Names,
 * windows, plug-in sections and the icon are copied out once, while asset reads and permission
 * checks become callbacks that run on each request. The permission callback and the result's
 * source share ownership of the context, so it outlives the function that built it. Test builds
 * can replace the asset source with a folder.
 */
#include "src/lib/shell_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/log.h"
#include "src/lib/acl.h"

namespace vexaloft_host_v2_lib {
namespace {

#ifdef QUILLORY_TEST_HOOKS
// Test builds: the front end read from a folder (an end-to-end build pointed at
// the loopback stand-ins) instead of the built-in copy. Nothing outside the
// folder is served.
assets::AssetReader folder_reader(std::filesystem::path folder) {
  std::error_code ec;
  folder = std::filesystem::canonical(folder, ec);
  return [folder](const std::string& key) -> platform::Result<std::optional<std::string>> {
    std::error_code ec;
    // Dropping the first character makes a key such as "/index.html" relative; joined with its
    // slash, it would replace the folder altogether. Symlinks and ".." are resolved here, before
    // the containment check below.
    const auto file = std::filesystem::weakly_canonical(folder / key.substr(1), ec);
    // With folder /srv/ui, the file /srv/key gives "../key": its first component is "..", so the
    // answer is nothing, the same as for a file that does not exist.
    const auto rel = file.lexically_relative(folder);
    if (ec || rel.empty() || *rel.begin() == "..") return std::optional<std::string>{};
    if (!std::filesystem::is_regular_file(file, ec)) return std::optional<std::string>{};
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return platform::fail("could not read " + file.string());
    return std::optional<std::string>{bytes.str()};
  };
}
#endif

}  // namespace

platform::desktop::WindowSpec window_spec(const config::WindowSettings& s) {
  platform::desktop::WindowSpec spec;
  spec.label = s.label;
  spec.url = s.url;
  spec.title = s.title;
  spec.width = s.width;
  spec.height = s.height;
  spec.center = s.center;
  spec.visible = s.visible;
  spec.focus = s.focus;
  spec.transparent = s.transparent;
  spec.decorations = s.decorations;
  spec.resizable = s.resizable;
  spec.always_on_top = s.always_on_top;
  spec.skip_taskbar = s.skip_taskbar;
  return spec;
}

platform::Result<ShellConfig> build_shell_config(const assets::AssetTable& table) {
  std::shared_ptr<const config::Context> context = config::build_context(table);
  if (!context) return platform::fail("the application context could not be built");
  ShellConfig c;
  c.product_name = context->config.product_name;
  c.version = context->config.version;
  c.identifier = context->config.identifier;
  for (const auto& w : context->config.windows) {
    if (w.create) c.windows.push_back(window_spec(w));
  }
  // The round trip through text gives the shell a json value of its own, separate from the
  // context's.
  c.plugins = nlohmann::json::parse(context->config.plugins.dump());
#ifdef QUILLORY_TEST_HOOKS
  if (const char* drop = std::getenv("QUILLORY_TEST_DROP_PLUGIN"); drop && *drop) c.plugins.erase(drop);
#endif
  if (context->default_window_icon) {
    c.icon_rgba.assign(context->default_window_icon->begin(), context->default_window_icon->end());
  }
  assets::AssetReader read = [context](const std::string& key) { return assets::asset_bytes(*context->assets, key); };
#ifdef QUILLORY_TEST_HOOKS
  if (const char* dir = std::getenv("QUILLORY_TEST_ASSET_DIR"); dir && *dir) read = folder_reader(dir);
#endif
  // An error from serve_asset_with goes to the log only; the caller just sees that there is no
  // asset.
  c.assets = [read](std::string_view path) -> std::optional<platform::desktop::Asset> {
    auto served = assets::serve_asset_with(read, path);
    if (!served) {
      QLOG_ERROR("vexaloft_host_v2_lib", "asset {} not served: {}", path, served.error().message);
      return std::nullopt;
    }
    return platform::desktop::Asset{std::move(served->bytes), std::string(served->content_type)};
  };
  // check_command takes the key before the label, the reverse of this callback's parameters.
  c.allows = [context](std::string_view label, std::string_view key) {
    // Each window holds one web view labelled like it; only local pages call.
    return acl::check_command(context->permissions, key, label, label, acl::CallOrigin{}).may_run();
  };
  c.source = context;
  return c;
}

}  // namespace vexaloft_host_v2_lib
