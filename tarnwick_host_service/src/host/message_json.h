#pragma once
// Internal helpers shared by the strict JSON readers of message.h: a SAX run
// over nlohmann-json that knows the byte position of every event, the reader's
// error texts, and the descriptions of unexpected values.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/json_text.h"
#include "platform/result.h"

namespace TarnWickV2::host::json_detail {

using json = nlohmann::json;

// An input iterator whose position lives outside it, so the reader can tell
// how far the parser has read when a SAX event arrives. The parser keeps two
// copies: the live one (cur set) and the end marker (cur null).
struct CursorIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char** cur = nullptr;
  const char* fixed = nullptr;

  const char* pos() const { return cur ? *cur : fixed; }
  const char& operator*() const { return *pos(); }
  CursorIter& operator++() {
    ++*cur;
    return *this;
  }
  CursorIter operator++(int) {
    CursorIter old = *this;
    ++*cur;
    return old;
  }
  bool operator==(const CursorIter& o) const { return pos() == o.pos(); }
};

// " at line {} column {}" for the byte offset `consumed` of `text`: the line
// of the last byte read and its 1-based column (0 when nothing was read).
std::string position_suffix(std::string_view text, std::size_t consumed);

// How an unexpected value is named in "invalid type: {}, expected {}". String
// contents are never echoed: a frame may carry credentials.
std::string describe(const json& v);
inline std::string describe_string() { return "string"; }
std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_float(double v);
inline std::string describe_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

inline std::string invalid_type(std::string_view got, std::string_view expected) {
  return "invalid type: " + std::string(got) + ", expected " + std::string(expected);
}
inline std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
inline std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}
// "struct X with N elements" / "with 1 element".
std::string struct_with(std::string_view name, std::size_t fields);
inline std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// nlohmann's syntax error without the "last read" token, which may hold part
// of a secret string.
std::string syntax_error_text(const std::string& what);

// Runs `sax` over `text` and turns the outcome into a reader error with the
// position suffix. The handler reports its own failures by storing a message
// in `sax.error` and returning false. Text nested deeper than
// platform::text::kMaxJsonDepth fails with "recursion limit exceeded". After a successful value only
// whitespace may follow. `finish()` of the handler runs after the value and
// before the trailing check, as the record is built there.
template <class Sax>
platform::Result<void> run_sax(std::string_view text, Sax& sax) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* cursor = begin;
  sax.cursor = &cursor;
  // nlohmann skips a byte-order mark; JSON text must not start with one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) {
    return platform::fail("expected value" + position_suffix(text, 1));
  }
  // Nesting beyond any real message is refused before parsing: the parser's
  // own state (and any value built) would grow with it.
  if (auto at = platform::text::json_nesting_beyond(text)) {
    return platform::fail("recursion limit exceeded" + position_suffix(text, *at));
  }
  CursorIter first{&cursor, nullptr};
  CursorIter last{nullptr, end};
  const bool ok = json::sax_parse(first, last, &sax, json::input_format_t::json, /*strict=*/false);
  const auto at = static_cast<std::size_t>(cursor - begin);
  if (!ok) return platform::fail(sax.error + position_suffix(text, at));
  if (!sax.finish()) return platform::fail(sax.error + position_suffix(text, at));
  for (const char* p = cursor; p != end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
      return platform::fail("trailing characters" +
                            position_suffix(text, static_cast<std::size_t>(p - begin) + 1));
    }
  }
  return {};
}

// Base of the readers' SAX handlers: syntax errors become texts; binary
// values (not produced by the JSON parser) are refused.
struct SaxBase {
  const char** cursor = nullptr;
  std::string error;

  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A handler that already failed does not get here; this is the parser's own.
    return fail(syntax_error_text(ex.what()));
  }
};

// Builds a generic value from SAX events (last value wins on a repeated key),
// noting whether any object repeated a key.
class DomBuilder {
 public:
  void reset() {
    root_ = json();
    stack_.clear();
    duplicate_ = false;
    started_ = false;
  }
  bool done() const { return started_ && stack_.empty(); }
  bool duplicate() const { return duplicate_; }
  json& root() { return root_; }

  void value(json v) { *slot() = std::move(v); }
  void start_object() { push(json::object()); }
  void start_array() { push(json::array()); }
  void key(const std::string& k) {
    auto& obj = *stack_.back();
    if (obj.contains(k)) duplicate_ = true;
    pending_ = &obj[k];
  }
  void end() { stack_.pop_back(); }

 private:
  json* slot() {
    started_ = true;
    if (stack_.empty()) return &root_;
    auto& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return pending_;
  }
  void push(json v) {
    json* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
  }

  json root_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  bool duplicate_ = false;
  bool started_ = false;
};

}  // namespace TarnWickV2::host::json_detail
