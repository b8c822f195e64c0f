#include "src/lib/autostart.h"

#include <cstdlib>
#include <fstream>

namespace vexaloft_host_v2_lib::autostart {

std::string exec_quote(std::string_view arg) {
  // Reserved characters force quoting; inside quotes ", `, $ and \ take a
  // backslash. Every \ is then doubled again as a string value's escape.
  bool needs = arg.empty();
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs = true;
  }
  std::string quoted;
  if (needs) quoted += '"';
  for (char c : arg) {
    if (needs && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';  // field codes
    quoted += c;
  }
  if (needs) quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string entry_text(std::string_view name, const std::filesystem::path& program) {
  std::string clean_name;
  for (char c : name) clean_name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + clean_name + "\nExec=" +
         exec_quote(program.string()) + " minimized\nX-GNOME-Autostart-enabled=true\n";
}

platform::Result<std::filesystem::path> entry_path(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return platform::fail("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  }
  return base / "autostart" / (std::string(identifier) + ".desktop");
}

platform::Result<void> enable(std::string_view identifier, std::string_view name,
                              const std::filesystem::path& program) {
  auto path = entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return platform::fail("cannot create " + path->parent_path().string() + ": " + ec.message());
  const auto tmp = path->string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text(name, program);
    if (!out.flush()) return platform::fail("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, *path, ec);
  if (ec) return platform::fail("cannot write " + path->string() + ": " + ec.message());
  return {};
}

platform::Result<void> disable(std::string_view identifier) {
  auto path = entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return platform::fail("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

platform::Result<bool> is_enabled(std::string_view identifier) {
  auto path = entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace vexaloft_host_v2_lib::autostart
