#pragma once
// Text helpers shared by every module that handles outside text: UTF-8
// decoding and encoding, lossy conversion, and the debug forms that log and
// error texts use (a quoted text, None / Some("...")).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Decodes the code point at `i` and advances past it. A byte that does not
// start a valid sequence (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut short) sets `ok` false, yields 0 and
// advances by one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i, bool& ok);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Whether `s` is entirely valid UTF-8.
bool valid_utf8(std::string_view s);

// `s` with each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);

// The debug form of a text: in double quotes, with quote, backslash, tab,
// CR, LF and NUL escaped, other non-printable characters as \u{hex}, and
// invalid UTF-8 shown as U+FFFD.
std::string debug_quote(std::string_view s);  // not "quoted": std::quoted would win by ADL

// None, or Some("...") with the quoted text.
std::string debug_option(const std::optional<std::string>& s);

// `s` when at most `max` bytes long, else its first bytes (cut before a
// character that would cross `max`) followed by "...": for error texts that
// name a peer's text of any length.
std::string short_prefix(std::string_view s, std::size_t max = 64);

}  // namespace platform::text
