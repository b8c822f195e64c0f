#pragma once
// JSON string literals for every writer that builds JSON text by hand.
#include <string>
#include <string_view>

namespace platform::text {

// Appends `s` as a JSON string literal: quote, backslash and control
// characters escaped (\b \f \n \r \t, the others as \u00xx), every byte that
// starts no valid UTF-8 sequence replaced by U+FFFD (JSON text must be UTF-8,
// and these texts come from peers), everything else as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace platform::text
