/*
 * Pins the session message codec to bytes written out by hand, in both directions. The decode
 * tests feed raw wire strings to decode_session_request and decode_client_connection_request, then
 * compare either the payload variant or the exact error text. The encode test goes the other way,
 * from filled structs to expected bytes. No session, pipe or runtime is involved, so a failure
 * here points at the codec itself.
 */
#include "session/protocol.h"

#include <gtest/gtest.h>

#include "support/growth.h"

namespace TarnWickV2::session {
namespace {

// Takes ints so that values above 0x7F can be listed; a braced list of char would reject them as
// narrowing where char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
std::string text(std::string_view t) { return std::string(t); }

TEST(SessionRequestDecode, PayloadVariantsReplaceAndMerge) {
  struct Case {
    const char* name;
    std::string wire;
    SessionRequest want;
  };
  // Read from outside in: 0x0A is field 1 with a length, 3 bytes follow, and these are again field
  // 1, length 1, 'a'.
  const std::string init_a = bytes({0x0A, 0x03, 0x0A, 0x01, 'a'});
  const std::string init_b = bytes({0x0A, 0x03, 0x0A, 0x01, 'b'});
  const std::string init_empty = bytes({0x0A, 0x00});
  const std::string state = bytes({0x12, 0x02, 0x08, 0x02});
  // A repeat of the same variant merges, so an empty init keeps id "a", while a different variant
  // replaces the payload. The ten-byte case is -1 sign-extended to 64 bits: nine 0xFF and 0x01,
  // plus the key 0x08, give the length 0x0B.
  const std::vector<Case> cases = {
      {"empty message has no payload", "", {}},
      {"init then state keeps state", init_a + state, {SessionState{2, 0, 0}}},
      {"state then init keeps init", state + init_a, {SessionInitRequest{"a"}}},
      {"second empty init merges", init_a + init_empty, {SessionInitRequest{"a"}}},
      {"second init overwrites", init_a + init_b, {SessionInitRequest{"b"}}},
      {"conn 7", bytes({0x12, 0x02, 0x08, 0x07}), {SessionState{7, 0, 0}}},
      {"ten-byte -1",
       bytes({0x12, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       {SessionState{-1, 0, 0}}},
      {"all state fields", bytes({0x12, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03}), {SessionState{1, 2, 3}}},
      {"unknown top-level field skipped", bytes({0xF8, 0x06, 0x01}) + init_a, {SessionInitRequest{"a"}}},
  };
  for (const auto& c : cases) {
    auto got = decode_session_request(c.wire);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A request of a long id followed by many empty repeats of the same oneof
// field, each merging into the first: copying on every repeat made a request
// just under gRPC's 4 MiB limit (a 2,000,000-byte id, a million repeats) take
// over a minute of CPU; merging in place is linear.
TEST(SessionRequestDecode, ManyRepeatsOfALargeVariantMergeInPlace) {
  // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02.
  auto varint = [](std::size_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7F) | 0x80);
    return out + static_cast<char>(v);
  };
  // An init whose id has n bytes, then n / 2 empty inits.
  auto request_of = [&](std::size_t n) {
    // The id's key and length count towards the outer length: for n = 32,000 they take 4 bytes, so
    // the outer length is 32,004.
    const std::string id_key = bytes({0x0A}) + varint(n);
    std::string wire = bytes({0x0A}) + varint(id_key.size() + n) + id_key;
    wire.append(n, 'x');
    // Each repeat is two bytes, so id and repeats grow together with n. Copying the id per repeat
    // would cost about 64 times as much for an eightfold n, against about 8 for merging in place.
    for (std::size_t i = 0; i < n / 2; ++i) wire += bytes({0x0A, 0x00});
    return wire;
  };
  const double growth = support::eightfold_growth(
      32'000, request_of, [](const std::string& wire) { (void)decode_session_request(wire); });
  EXPECT_LT(growth, support::kLinearGrowthLimit) << "an eight times larger request cost " << growth << " times as much";

  // The timed runs discard their result, so the content is checked here, at eight times the
  // starting size.
  auto got = decode_session_request(request_of(256'000));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(std::holds_alternative<SessionInitRequest>(got->payload));
  EXPECT_EQ(std::get<SessionInitRequest>(got->payload).session_id, std::string(256'000, 'x'));
}

TEST(SessionRequestDecode, ErrorTextsNameThePath) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  const std::string p = "failed to decode Protobuf message: ";
  // Messages name the path down to the failing field, but a bad key has no field to name. The
  // oversized key is 0x10 shifted by 28 bits, which is 2^32. In the nested-end case 'a' and 'b'
  // are in the buffer but outside the two bytes the payload declared, hence a different error from
  // running out of input.
  const std::vector<Case> cases = {
      {"not UTF-8", bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}),
       p + "SessionRequest.payload: SessionInitRequest.session_id: invalid string value: data is not UTF-8 encoded"},
      {"session_id as varint", bytes({0x0A, 0x02, 0x08, 0x01}),
       p + "SessionRequest.payload: SessionInitRequest.session_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"payload as varint", bytes({0x08, 0x01}),
       p + "SessionRequest.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"tag 0", bytes({0x00}), p + "invalid tag value: 0"},
      {"wire type 7", bytes({0x0F}), p + "invalid wire type value: 7"},
      {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), p + "invalid key value: 4294967296"},
      {"length beyond the end", bytes({0x0A, 0x05, 0x0A}), p + "SessionRequest.payload: buffer underflow"},
      {"inner field past the nested end", bytes({0x0A, 0x02, 0x0A, 0x02, 'a', 'b'}),
       p + "SessionRequest.payload: delimited length exceeded"},
      {"string length beyond the end", bytes({0x0A, 0x02, 0x0A, 0x05}),
       p + "SessionRequest.payload: SessionInitRequest.session_id: buffer underflow"},
  };
  for (const auto& c : cases) {
    auto got = decode_session_request(c.wire);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST(SessionRequestDecode, DeepGroupsHitTheRecursionLimit) {
  std::string wire;
  // None of these groups is closed, so the depth check has to fire before the decoder notices that
  // the input ends.
  for (int i = 0; i < 101; ++i) wire += bytes({0x1B});  // field 3, start group
  auto got = decode_session_request(wire);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "failed to decode Protobuf message: recursion limit reached");
  // A shallow group is skipped.
  auto ok = decode_session_request(bytes({0x1B, 0x08, 0x01, 0x1C}));
  // 0x1C closes field 3, matching the opening 0x1B; the varint between them is skipped along with
  // the group.
  ASSERT_TRUE(ok) << ok.error().text();
}

TEST(ClientRequestDecode, OptionalPresenceAndUnknownFields) {
  // conn_info {id "c", session_id "s", first_name "", field 99 varint, field 99 bytes}
  const std::string info = bytes({0x0A, 0x01, 'c', 0x12, 0x01, 's', 0x1A, 0x00, 0x98, 0x06, 0x05, 0x9A, 0x06,
                                  0x01, 'x'});
  // The length is written as a single byte, which is a valid varint only below 128; info has 15
  // bytes.
  auto got = decode_client_connection_request(bytes({0x0A, static_cast<int>(info.size())}) + info);
  ASSERT_TRUE(got) << got.error().text();
  // This reference points into got, so the checks through it must come before got is assigned
  // again.
  auto& ci = std::get<ClientConnectionInfo>(got->payload);
  EXPECT_EQ(ci.id, "c");
  EXPECT_EQ(ci.session_id, "s");
  // A field sent with length 0 counts as present and empty, unlike last_name, which was not sent
  // at all.
  EXPECT_EQ(ci.first_name, std::optional<std::string>(""));
  EXPECT_FALSE(ci.last_name);
  EXPECT_FALSE(ci.auth);

  // auth present twice: merged field by field.
  const std::string auth = bytes({0x3A, 0x02, 0x08, 0x05, 0x3A, 0x03, 0x12, 0x01, 'z'});
  got = decode_client_connection_request(bytes({0x0A, static_cast<int>(auth.size())}) + auth);
  ASSERT_TRUE(got) << got.error().text();
  // The second auth carries only the id, so the 5 from the first one survives.
  EXPECT_EQ(std::get<ClientConnectionInfo>(got->payload).auth, (ClientAuth{5, "z"}));

  // ClientState: field 1 is unknown, 2 and 3 are read.
  got = decode_client_connection_request(bytes({0x12, 0x06, 0x08, 0x09, 0x10, 0x03, 0x18, 0x02}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<ClientState>(got->payload), (ClientState{3, 2}));

  got = decode_client_connection_request("");
  ASSERT_TRUE(got);
  // Empty input is a valid message without a payload, not an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(got->payload));

  got = decode_client_connection_request(bytes({0x0A, 0x04, 0x3A, 0x02, 0x12, 0x00}) + "");
  ASSERT_TRUE(got) << got.error().text();

  got = decode_client_connection_request(bytes({0x0A, 0x04, 0x3A, 0x02, 0x10, 0x01}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "failed to decode Protobuf message: ClientConnectionRequest.payload: ClientConnectionInfo.auth: "
            "ClientAuth.id: invalid wire type: Varint (expected LengthDelimited)");
}

TEST(ResponseEncode, MatchesTheWireExamples) {
  ClientConnectionResponse approved;
  approved.payload = ClientApproval{true, "Connection approved"};
  // The outer length 0x17 is 23: two bytes for the true flag, two for the text's key and length,
  // and 19 of text.
  EXPECT_EQ(encode(approved), bytes({0x0A, 0x17, 0x08, 0x01, 0x12, 0x13}) + text("Connection approved"));

  ClientConnectionResponse denied;
  denied.payload = ClientApproval{false, "Connection denied"};
  // A false flag is left out, as proto3 does with default values, so the body holds only the text:
  // 2 + 17 = 0x13.
  EXPECT_EQ(encode(denied), bytes({0x0A, 0x13, 0x12, 0x11}) + text("Connection denied"));

  ClientConnectionResponse reason;
  reason.payload = DisconnectReasonText{"Session ended"};
  EXPECT_EQ(encode(reason), bytes({0x12, 0x0D}) + text("Session ended"));
  reason.payload = DisconnectReasonText{""};
  // The chosen variant is written even when its text is empty; otherwise the reader could not tell
  // it from a response with no payload.
  EXPECT_EQ(encode(reason), bytes({0x12, 0x00}));

  SessionResponse init;
  init.payload = SessionInitResponse{"", "abc"};
  // The empty first string is omitted, leaving only field 2.
  EXPECT_EQ(encode(init), bytes({0x0A, 0x05, 0x12, 0x03}) + text("abc"));
  init.payload = SessionInitResponse{"", ""};
  EXPECT_EQ(encode(init), bytes({0x0A, 0x00}));

  SessionResponse notice;
  notice.payload = SessionNotice{"hi"};
  // The notice is a nested message with its own key and length, whereas the disconnect reason
  // above sits directly in field 2.
  EXPECT_EQ(encode(notice), bytes({0x12, 0x04, 0x0A, 0x02}) + text("hi"));

  EXPECT_EQ(encode(SessionResponse{}), "");
  EXPECT_EQ(encode(ClientConnectionResponse{}), "");
}

}  // namespace
}  // namespace TarnWickV2::session
