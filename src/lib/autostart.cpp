/*
 * Builds the text of a login entry and passes it, with the application identifier, to the platform
 * layer, which writes, removes or looks for the entry. The program path goes through exec_quote on
 * its way into the Exec line; the word minimized follows it as a separate argument.
 */
#include "src/lib/autostart.h"

#include "platform/autostart.h"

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
    // Doubled with or without quotes, since % does not force quoting: 100% becomes 100%%.
    if (c == '%') quoted += '%';  // field codes
    quoted += c;
  }
  if (needs) quoted += '"';
  std::string out;
  // Second pass, over the quoted text: /a$b was first turned into "/a\$b" and now becomes
  // "/a\\$b".
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string entry_text(std::string_view name, const std::filesystem::path& program) {
  std::string clean_name;
  // A line break in the name would end the Name line and start another key.
  for (char c : name) clean_name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + clean_name + "\nExec=" +
         exec_quote(program.string()) + " minimized\nX-GNOME-Autostart-enabled=true\n";
}

platform::Result<void> enable(std::string_view identifier, std::string_view name,
                              const std::filesystem::path& program) {
  return platform::autostart::write_entry(identifier, entry_text(name, program));
}

platform::Result<void> disable(std::string_view identifier) { return platform::autostart::remove_entry(identifier); }

platform::Result<bool> is_enabled(std::string_view identifier) { return platform::autostart::has_entry(identifier); }

}  // namespace vexaloft_host_v2_lib::autostart
