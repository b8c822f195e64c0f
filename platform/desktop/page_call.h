#pragma once
// Reading a page's call (the JSON text its half of the bridge sends) with
// bounded cost: the text's size and nesting are limited before anything is
// built, so no value of a page nests deeper than the host's readers accept.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::desktop {

// Largest call text a page may send, in UTF-8 bytes (as large as a backend
// frame may be); no real call comes near it.
inline constexpr std::size_t kMaxCallBytes = 1024 * 1024;

struct PageCall {
  std::string cmd;
  nlohmann::json args;  // an object
};

// The call a text names, or its rejection text:
// - not JSON, not an object, or no text `cmd`: "invalid call";
// - `args` nested deeper than platform::text::kMaxJsonDepth (`args` itself
//   the first level): "invalid args for command {}: recursion limit exceeded";
// - `args` neither an object nor null: "invalid args for command {}: expected
//   an object".
// A missing or null `args` reads as an empty object; other members are
// ignored. Iterative, and nothing beyond the depth limit is ever built.
// Texts over kMaxCallBytes are the caller's to refuse (too_large_call_text).
platform::Result<PageCall> read_page_call(std::string_view text);

// The rejection of a call text over kMaxCallBytes, given its first bytes (at
// least the first 300 for a call whose command name fits there):
// "invalid args for command {}: message exceeds 1048576 bytes" when the text
// starts with its command name as the page's half writes it, else
// "invalid call: message exceeds 1048576 bytes".
std::string too_large_call_text(std::string_view head);

// How many bytes of a call's head too_large_call_text looks at.
inline constexpr std::size_t kCallHeadBytes = 300;

}  // namespace platform::desktop
