/*
 * Converts between UTF-8 bytes and code points, and builds display forms on top of that.
 * decode_utf8 is the strict step that valid_utf8 and debug_quote loop over; it moves the index
 * forward even on failure, which is what ends debug_quote's loop on bad input. utf8_lossy has its
 * own scanner, because it must group the bytes of a broken sequence where decode_utf8 steps over a
 * single byte.
 */
#include "platform/text.h"

#include <fmt/format.h>

namespace platform::text {

// Requires `i < s.size()`. The lead byte's high bits give the length and the rest is shifted in
// six bits at a time: C3 A9 starts with 3, then (3 << 6) | 0x29 gives U+00E9. A valid NUL also
// returns 0, so callers must look at `ok`.
char32_t decode_utf8(std::string_view s, std::size_t& i, bool& ok) {
  const auto b = static_cast<unsigned char>(s[i]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  ok = len > 0 && i + len <= s.size();
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; ok && k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) ok = false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The bit patterns alone admit overlong forms: C0 80 decodes to 0 with length 2, and is refused
  // here because 0 is below 0x80.
  if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
             (cp >= 0xD800 && cp <= 0xDFFF)))
    ok = false;
  i += ok ? len : 1;
  return ok ? cp : 0;
}

// Expects a valid scalar value, as the range is not checked. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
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

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool ok = true;
    decode_utf8(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

// Each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Continuation bytes needed and the allowed range of the first of them
    // (which excludes overlong forms, surrogates and values above U+10FFFF).
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    // A failure leaves `j` at the offending byte, which is read again as the
    // start of the next sequence; the maximal invalid prefix becomes one U+FFFD.
    std::size_t j = i + 1;
    // `need` is still 0 for a stray continuation byte and for C0, C1 and F5 to FF, which can never
    // start a sequence; each is replaced alone.
    bool ok = need > 0;
    for (int k = 0; ok && k < need; ++k) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) {
        ok = false;
        break;
      }
      ++j;
    }
    if (ok) out.append(s.substr(i, j - i));
    else out.append(kReplacement);
    // For E2 82 41, `j` stops at 41: one U+FFFD stands for the first two bytes and the "A" is
    // kept. In ED A0 80 the A0 exceeds `hi`, so three replacements result.
    i = j;
  }
  return out;
}

namespace {
// False for control characters and for invisible or direction-changing ones, such as the soft
// hyphen, zero-width space and bidi overrides, which could hide or reorder text in a log.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  return true;
}
}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    bool ok = true;
    char32_t cp = decode_utf8(s, i, ok);
    // Replaces per failed byte, so a cut-off E2 82 shows two U+FFFD here but one in utf8_lossy.
    if (!ok) cp = 0xFFFD;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp))
          append_utf8(out, cp);
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  return out + "\"";
}

std::string debug_option(const std::optional<std::string>& s) { return s ? "Some(" + debug_quote(*s) + ")" : "None"; }

// The dots come on top of `max`, so the result can be `max` + 3 bytes long. With `max` 4, "abcé"
// (5 bytes) would be split inside the last character, so the cut moves back to 3 and gives
// "abc...".
std::string short_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  // Back to the start of the character that `max` falls into.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

}  // namespace platform::text
