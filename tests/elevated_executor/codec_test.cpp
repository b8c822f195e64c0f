// Wire forms of the executor's messages and their printed forms.
#include <gtest/gtest.h>

#include <string>

#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

using namespace elevated_executor::client;
using namespace std::string_literals;

namespace {

// Builds a request through the generated setters and returns its wire bytes. Args are added one by
// one, so their order and any empty strings survive. A negative mode or param is widened to 64
// bits before it is written, which is why -1 takes ten varint bytes.
std::string encode(const std::string& program, std::vector<std::string> args, int mode, int param,
                   std::optional<bool> flag) {
  executor::StartServiceRequest r;
  r.set_program(program);
  for (auto& a : args) r.add_args(a);
  r.set_mode(mode);
  r.set_param(param);
  // Calling the setter at all marks the field as present, so false still yields 0x28 0x00. With
  // nullopt the setter is not called and no bytes appear.
  if (flag) r.set_flag(*flag);
  return r.SerializeAsString();
}

// Each key byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length,
// 0x18 is field 3 as a varint. In the verify case the second byte, 0x12, is the length 18 of the
// program path, not a key.
TEST(StartServiceRequestWire, EncodesFieldsAsTheExecutorReadsThem) {
  struct Case {
    const char* what;
    // The literals carry the s suffix so that zero bytes inside them count towards the length.
    // Some are split in two, since a hex escape would otherwise swallow a following letter such as
    // a or b.
    std::string bytes, expect;
  } cases[] = {
      {"empty program writes no field 1, empty arg is 0x12 0x00", encode("", {""}, 0, 0, std::nullopt),
       "\x12\x00"s},
      {"flag false is written; mode 0 and param 0 are not", encode("", {}, 0, 0, false), "\x28\x00"s},
      {"absent flag writes nothing", encode("", {}, 0, 0, std::nullopt), ""s},
      {"mode -1 is ten varint bytes", encode("", {}, -1, 0, std::nullopt),
       "\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"param -2", encode("", {}, 0, -2, std::nullopt), "\x20\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"verify request", encode("C:\\tw\\TarnWick.exe", {"verify"}, 2, 0, true),
       "\x0a\x12"s + "C:\\tw\\TarnWick.exe" + "\x12\x06verify\x18\x02\x28\x01"s},
      {"args in order, empty ones included", encode("p", {"a", "", "b"}, 1, 0, false),
       "\x0a\x01p\x12\x01" "a\x12\x00\x12\x01" "b\x18\x01\x28\x00"s},
  };
  for (auto& c : cases) EXPECT_EQ(c.bytes, c.expect) << c.what;
}

// The varint ff ff ff ff 0f holds 28 set bits and then 4 more, so all 32 bits are set and the exit
// code reads -1. In the group case 0x5b opens field 11 and 0x5c closes it; the state inside is
// dropped and the one after it counts.
TEST(StartServiceResponseWire, DecodesWhatTheExecutorMaySend) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string printed;
  } cases[] = {
      {"no fields", ""s, "StartServiceResponse { state: Running, exit_code: 0, error: None }"},
      {"empty error is present", "\x1a\x00"s, R"(StartServiceResponse { state: Running, exit_code: 0, error: Some("") })"},
      {"unknown state kept as its number", "\x08\x07"s,
       "StartServiceResponse { state: 7, exit_code: 0, error: None }"},
      {"field 9 is skipped", "\x08\x01\x10\x03\x4a\x02xy\x48\x05"s,
       "StartServiceResponse { state: Exited, exit_code: 3, error: None }"},
      {"any order, last scalar wins", "\x1a\x02no\x10\x01\x08\x02\x10\xff\xff\xff\xff\x0f"s,
       R"(StartServiceResponse { state: Failed, exit_code: -1, error: Some("no") })"},
      {"negative exit code as ten bytes", "\x08\x01\x10\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
       "StartServiceResponse { state: Exited, exit_code: -2, error: None }"},
      {"restarting, quotes escaped", "\x08\x03\x1a\x05" "a\"b\\c"s,
       R"(StartServiceResponse { state: Restarting, exit_code: 0, error: Some("a\"b\\c") })"},
      {"unknown group skipped", "\x5b\x08\x01\x5c\x08\x01"s,
       "StartServiceResponse { state: Exited, exit_code: 0, error: None }"},
      {"unknown fixed fields skipped", "\x61\x01\x02\x03\x04\x05\x06\x07\x08\x6d\x01\x02\x03\x04"s,
       "StartServiceResponse { state: Running, exit_code: 0, error: None }"},
  };
  for (auto& c : cases) {
    auto r = decode_start_service_response(c.bytes);
    // Must be an ASSERT: the next line dereferences the result, which holds no message when
    // decoding failed.
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(to_string(*r), c.printed) << c.what;
  }
  // The printed form alone would not show that the accessor keeps an unlisted enum value, or that
  // an empty error differs from an absent one.
  auto state7 = decode_start_service_response("\x08\x07"s);
  EXPECT_EQ(static_cast<int>(state7->state()), 7);
  auto empty_error = decode_start_service_response("\x1a\x00"s);
  EXPECT_TRUE(empty_error->has_error());
  EXPECT_EQ(empty_error->error(), "");
}

// A fault in a known field must name that field; one in an unknown field or in a key can name just
// the message. The key 80 80 80 80 10 decodes to 16 times 2^28, or 4294967296, one more than 32
// bits can hold.
TEST(StartServiceResponseWire, MalformedMessagesNameMessageAndField) {
  std::string deep;
  // 101 group openings of field 11, one more than protobuf's default nesting limit of 100.
  for (int i = 0; i < 101; ++i) deep += "\x5b";
  struct Case {
    const char* what;
    std::string bytes;
    std::string names;  // the part of the error text that must appear
  } cases[] = {
      {"state as a string", "\x0a\x01x"s, "StartServiceResponse.state"},
      {"exit code truncated varint", "\x10\xff"s, "StartServiceResponse.exit_code"},
      {"error as a varint", "\x18\x01"s, "StartServiceResponse.error"},
      {"error truncated", "\x1a\x05" "ab"s, "StartServiceResponse.error"},
      {"error not UTF-8", "\x1a\x02\xc3\x28"s, "StartServiceResponse.error"},
      {"error with a surrogate", "\x1a\x03\xed\xa0\x80"s, "StartServiceResponse.error"},
      {"overlong varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, "StartServiceResponse.state"},
      {"truncated unknown field", "\x4a\x05xy"s, "StartServiceResponse"},
      {"groups nested too deep", deep, "StartServiceResponse"},
      {"field number 0", "\x00\x01"s, "StartServiceResponse: invalid tag value: 0"},
      {"key above 32 bits", "\x80\x80\x80\x80\x10"s, "StartServiceResponse: invalid key value: 4294967296"},
  };
  for (auto& c : cases) {
    auto r = decode_start_service_response(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    // A substring search, so the wording around the expected part may change freely.
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.what << ": " << r.error();
  }
  // Valid UTF-8 of every length passes.
  EXPECT_TRUE(decode_start_service_response("\x1a\x09" "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"s).has_value());
}

TEST(ExecutorClientErrorText, PrintsVariantAndCause) {
  EXPECT_EQ(ExecutorClientError().to_string(), "None");
  EXPECT_EQ(ExecutorClientError(TransportError{"No such file or directory"}).to_string(),
            "TransportError(No such file or directory)");
  // The text in brackets is the system category's message for EPIPE, so it comes from the
  // platform's C library.
  EXPECT_EQ(ExecutorClientError(IoError{platform::error_code(EPIPE, boost::system::system_category())}).to_string(),
            "IoError(Broken pipe)");
}

}  // namespace
