#pragma once
// Minimal UTF-8 decoding and encoding for texts that may come from outside
// (names of remote clients, configuration values).
#include <cstddef>
#include <string>
#include <string_view>

namespace vexaloft_host_v2_lib::service::utf8 {

// Decodes the code point at `i` and advances past it. For a byte that does
// not start a valid sequence (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut short) sets `ok` false and advances by
// one byte.
inline char32_t decode(std::string_view s, std::size_t& i, bool& ok) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  ok = len > 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; ok && k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) ok = false;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
             (cp >= 0xD800 && cp <= 0xDFFF)))
    ok = false;
  i += ok ? len : 1;
  return ok ? cp : 0;
}

// True when every byte of `s` belongs to a valid UTF-8 sequence.
inline bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool ok = false;
    decode(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

inline void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vexaloft_host_v2_lib::service::utf8
