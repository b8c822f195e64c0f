/*
 * Keeps one desktop entry file per name in the user's autostart folder. Writing, removing and
 * querying all get their path from entry_path, so they agree on the file as long as the
 * environment stays the same.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <string>

#include "platform/private_files.h"

namespace platform::autostart {

Result<std::filesystem::path> entry_path(std::string_view name) {
  std::filesystem::path base;
  // A variable set to an empty string counts as unset. With XDG_CONFIG_HOME empty and
  // HOME=/home/u, the name "app" gives /home/u/.config/autostart/app.desktop.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return fail("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  }
  return base / "autostart" / (std::string(name) + ".desktop");
}

Result<void> write_entry(std::string_view name, std::string_view text) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail("cannot create " + path->parent_path().string() + ": " + ec.message());
  // A fresh name, renamed over the entry: a link planted at any name in the
  // folder is never written through.
  if (auto written = files::replace_file(*path, text); !written)
    return fail("cannot write " + path->string() + ": " + written.error().message);
  return {};
}

Result<void> remove_entry(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // For a missing file, remove returns false and leaves ec clear, so that case falls through to
  // success.
  std::filesystem::remove(*path, ec);
  if (ec) return fail("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

Result<bool> has_entry(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A failed status query reads as false; the only error returned comes from entry_path.
  return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace platform::autostart
