#pragma once
// JSON string literals for every writer that builds JSON text by hand.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Appends `s` as a JSON string literal: quote, backslash and control
// characters escaped (\b \f \n \r \t, the others as \u00xx), every byte that
// starts no valid UTF-8 sequence replaced by U+FFFD (JSON text must be UTF-8,
// and these texts come from peers), everything else as it is.
void append_json_string(std::string& out, std::string_view s);

// Deepest nesting JSON readers accept from peers: no real message comes
// close, and a parser's cost (stack or DOM) grows with it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Where `text` first nests arrays and objects more than `limit` deep: the
// number of bytes up to and including the opening bracket that goes too deep;
// nullopt when it never does. Brackets inside strings do not count. Linear,
// allocation-free, and meaningful for any text (valid JSON or not).
std::optional<std::size_t> json_nesting_beyond(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace platform::text
