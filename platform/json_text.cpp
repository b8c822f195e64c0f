/*
 * Appends text to a caller's buffer as a quoted JSON string, and scans JSON text for brackets
 * nested past a limit. Both work in one pass over the bytes; the scan does not check that the JSON
 * is well formed.
 */
#include "platform/json_text.h"

#include "platform/text.h"

namespace platform::text {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need nothing are copied in one piece.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t start = i;
      bool ok = false;
      decode_utf8(s, i, ok);
      // A valid sequence stays in the open run and is later copied unescaped.
      if (ok) continue;
      out.append(s.substr(run, start - run));
      out += "\xEF\xBF\xBD";
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    ++i;
    run = i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

std::optional<std::size_t> json_nesting_beyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped byte is never a quote that ends the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // The one-based position of the bracket that goes too deep: "[[" with limit 1 gives 2.
        if (++depth > limit) return i + 1;
        break;
      case ']':
      case '}':
        // An unmatched closer must not wrap the unsigned depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace platform::text
