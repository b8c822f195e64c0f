/*
 * Checks that Reader decodes varints and hands out byte runs, and that it answers nullopt when the
 * input is too short or the number too large.
 */
#include "platform/proto_wire.h"

#include <gtest/gtest.h>

#include <string>

using platform::proto_wire::Reader;

TEST(ProtoWire, Varints) {
  // Seven bits per byte, lowest first: AC 02 is 0x2C + (2 << 7) = 44 + 256 = 300.
  struct Case { std::string in; std::optional<std::uint64_t> want; } cases[] = {
      {std::string(1, '\0'), 0},
      {"\x7F", 127},
      {"\xAC\x02", 300},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", UINT64_MAX},          // ten bytes, top bit in the last
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", std::nullopt},        // beyond 64 bits
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", std::nullopt},  // eleven bytes
      {"\x80", std::nullopt},                                          // cut short
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Reader(c.in).varint(), c.want) << testing::PrintToString(c.in);
}

TEST(ProtoWire, TakeStaysWithinTheInput) {
  // The literal is split because \x would also take the hex digits a to d.
  Reader r("\x03" "abcd");
  ASSERT_EQ(r.varint(), 3u);
  EXPECT_EQ(r.take(5), std::nullopt);
  // A refused take consumes nothing.
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(r.take(3), "abc");
  EXPECT_EQ(r.take(UINT64_MAX), std::nullopt);
  EXPECT_EQ(r.take(1), "d");
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.take(0), "");
}
