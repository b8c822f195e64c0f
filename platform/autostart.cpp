#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform::autostart {

Result<std::filesystem::path> entry_path(std::string_view name) {
  std::filesystem::path base;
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
  const auto tmp = path->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return fail("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) return fail("cannot write " + path->string() + ": " + ec.message());
  return {};
}

Result<void> remove_entry(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return fail("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

Result<bool> has_entry(std::string_view name) {
  auto path = entry_path(name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace platform::autostart
