/*
 * Pins the exact bytes that the text helpers return for valid and malformed input. Two tests run
 * tables of raw byte strings through UTF-8 checking, lossy decoding and JSON string writing; the
 * others check debug quoting and prefix cutting case by case. The tables show that the two
 * replacement rules differ: for the truncated sequence E2 82, utf8_lossy gives one U+FFFD, while
 * append_json_string gives one for each of the two bytes.
 */
#include <gtest/gtest.h>

#include "platform/json_text.h"
#include "platform/text.h"

using namespace platform::text;

TEST(Text, Utf8ValidityAndLossyReplacement) {
  struct Case { std::string in; bool valid; std::string lossy; } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE", true, "\xF0\x9F\x8E\xAE"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                      // cut short: one replacement
  };
  for (auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, DebugForms) {
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote("t\tn\nr\r"), R"("t\tn\nr\r")");
  // The length 3 is needed because the text begins with a NUL, which would otherwise end it.
  EXPECT_EQ(debug_quote(std::string("\0\x01\x7F", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(debug_quote("\xFF"), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("x")), R"(Some("x"))");
}

TEST(Text, ShortPrefixCutsLongTextsAtCharacters) {
  EXPECT_EQ(short_prefix("abc", 3), "abc");
  EXPECT_EQ(short_prefix("abcd", 3), "abc...");
  // The limit counts bytes: the two-byte character would end at byte 4, so the cut moves back to
  // 2.
  EXPECT_EQ(short_prefix("ab\xC3\xA9", 3), "ab...");  // never half a character
  EXPECT_EQ(short_prefix(std::string(1 << 20, 'x')), std::string(64, 'x') + "...");
}

TEST(Text, JsonStringLiterals) {
  struct Case { std::string in, out; } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "\"caf\xC3\xA9 \xF0\x9F\x8E\xAE\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"B\xC3(ob", "\"B\xEF\xBF\xBD(ob\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (auto& c : cases) {
    // The leading x shows that the function appends to the buffer and keeps what is there.
    std::string out = "x";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.in;
  }
}
