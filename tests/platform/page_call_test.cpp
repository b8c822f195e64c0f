// Reading a page's call text: what is refused with which text, and that
// texts nested far deeper than any stack are read without recursion.
#include "platform/desktop/page_call.h"

#include <gtest/gtest.h>

#include "platform/json_text.h"

namespace {

using platform::desktop::read_page_call;
using platform::desktop::too_large_call_text;

// A value nesting `levels` arrays or objects.
std::string nested(std::size_t levels, bool arrays) {
  const std::string_view open = arrays ? "[" : "{\"a\":", close = arrays ? "]" : "}";
  const std::size_t n = arrays ? levels : levels - 1;
  std::string s;
  s.reserve(n * (open.size() + close.size()) + 2);
  for (std::size_t i = 0; i < n; ++i) s += open;
  if (!arrays) s += "{}";
  for (std::size_t i = 0; i < n; ++i) s += close;
  return s;
}

TEST(PageCall, ReadsTheCommandAndItsArguments) {
  auto c = read_page_call(R"({"cmd":"echo","args":{"text":"a","n":[1,{"b":null}]},"other":1})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->cmd, "echo");
  EXPECT_EQ(c->args, nlohmann::json::parse(R"({"text":"a","n":[1,{"b":null}]})"));
  for (const char* text : {R"({"cmd":"x"})", R"({"args":null,"cmd":"x"})"}) {
    auto e = read_page_call(text);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->args, nlohmann::json::object()) << text;
  }
}

TEST(PageCall, RefusesWithTheTextsOfTheBridge) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid call"},
      {"{", "invalid call"},
      {"[]", "invalid call"},
      {R"({"cmd":1,"args":{}})", "invalid call"},
      {R"({"args":{}})", "invalid call"},
      {R"({"cmd":"x","args":[]})", "invalid args for command x: expected an object"},
      {R"({"cmd":"x","args":"text"})", "invalid args for command x: expected an object"},
  };
  for (const auto& [text, error] : cases) {
    auto c = read_page_call(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message, error) << text;
  }
}

// `args` is the first level: at the limit it is read whole, one deeper is
// refused, and a depth no stack holds costs nothing more.
TEST(PageCall, ArgumentsNestedTooDeepAreRefusedWithoutRecursion) {
  constexpr std::size_t limit = platform::text::kMaxJsonDepth;
  const std::string too_deep = "invalid args for command c: recursion limit exceeded";
  struct Case {
    std::size_t levels;  // of `args`, itself included
    bool arrays;
  };
  for (const Case& k : {Case{limit, false}, Case{limit, true}, Case{limit + 1, false}, Case{limit + 1, true},
                        Case{20'000, false}, Case{500'000, true}, Case{150'000, false}}) {
    SCOPED_TRACE(testing::Message() << k.levels << (k.arrays ? " arrays" : " objects"));
    const std::string text = R"({"cmd":"c","args":{"x":)" + nested(k.levels - 1, k.arrays) + "}}";
    auto c = read_page_call(text);
    if (k.levels <= limit) {
      ASSERT_TRUE(c) << c.error().message;
      EXPECT_TRUE(c->args.contains("x"));
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message, too_deep);
    }
  }
  // Deep values elsewhere in the message are no argument: dropped unread.
  auto other = read_page_call(R"({"cmd":"c","other":)" + nested(5000, true) + R"(,"args":{"k":1}})");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->args, nlohmann::json({{"k", 1}}));
}

TEST(PageCall, TooLargeNamesTheCommandWhenItLeads) {
  const std::string cause = ": message exceeds 1048576 bytes";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"accept_client","args":{"clientId":"xxxx)", "invalid args for command accept_client" + cause},
      {R"({"cmd":"a\"b\u00fc","args":)", "invalid args for command a\"b\u00fc" + cause},
      {R"({"args":{},"cmd":"x"})", "invalid call" + cause},
      {R"({"cmd":"unterminated)", "invalid call" + cause},
      {"", "invalid call" + cause},
  };
  for (const auto& [head, error] : cases) EXPECT_EQ(too_large_call_text(head), error) << head;
}

}  // namespace
