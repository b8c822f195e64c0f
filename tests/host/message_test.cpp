// The backend's message formats: the written form, the strict read form and
// its exact error texts, the active-sessions reply, UUID text forms.
#include "tarnwick_host_service/src/host/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace TarnWickV2::host {
namespace {

// Dereferences the parse result without checking it, so pass only text that is known to parse.
Uuid uuid(std::string_view s) { return *Uuid::parse(s); }
constexpr std::string_view kU = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The default identifiers equal what decode yields when source or target is absent or cannot be
// read, so a row names them only when its frame carries a readable one.
BackendMessage msg(MessageType t, MessagePayload p, Identifier src = {}, Identifier dst = {}) {
  return BackendMessage{t, src, dst, std::move(p)};
}

// One row: a frame and either the message it reads as or the exact error.
struct DecodeCase {
  // Becomes the suffix of the test name, so GoogleTest needs it to be unique in the table and made
  // of letters, digits and underscores only.
  std::string name;
  std::string text;
  // Empty in a row that expects an error; this field, not the error text, decides which branch the
  // test takes.
  std::optional<BackendMessage> ok;
  std::string error;  // exact text, position suffix included
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// Compares the whole message or the whole error text. The texts include line and column, so a
// change in how far the parser has read when it gives up fails a row even if the wording stays the
// same.
TEST_P(DecodeTable, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  auto r = BackendMessage::decode(c.text);
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Covers source and target too, so an unreadable identifier must come out as the default and
    // not merely be tolerated.
    EXPECT_EQ(*r, *c.ok);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The rows that write this id in upper case, without hyphens, in braces, as a URN or in the array
// form must all read as this one value. It is built at run time, so it has to stand above the
// table that copies it.
const Identifier kClientU{IdentifierType::Client, uuid(kU)};
using MT = MessageType;

// The type may come after other keys, and errors in the payload's content carry the position of
// the outer object's end: the update_member frame is 40 characters long and its error names column
// 40. A repeated key is placed at the closing quote of its second copy: in type_twice the second
// "type" fills columns 17 to 22. At the top level a repeated type, source or payload is an error,
// but inside a payload the last value wins. A source that cannot be read, even because of a
// repeated key, falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    BackendMessage, DecodeTable,
    ::testing::Values(
        // update_host: only an empty payload.
        DecodeCase{"update_no_payload", R"({"type":"update_host"})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"update_null", R"({"type":"update_host","payload":null})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"update_empty_obj", R"({"type":"update_host","payload":{}})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"update_member", R"({"type":"update_host","payload":{"x":1}})", {},
                   "UpdateHost payload is not supported at line 1 column 40"},
        DecodeCase{"update_string", R"({"type":"update_host","payload":"Empty"})", {},
                   "UpdateHost payload is not supported at line 1 column 40"},
        // start_session: object and array forms, empty payloads.
        DecodeCase{"start_obj", R"({"type":"start_session","payload":{"session_id":"abc"}})",
                   msg(MT::StartSession, StartSessionPayload{"abc"}), ""},
        DecodeCase{"start_arr", R"({"type":"start_session","payload":["abc"]})",
                   msg(MT::StartSession, StartSessionPayload{"abc"}), ""},
        DecodeCase{"start_none", R"({"type":"start_session"})", msg(MT::StartSession, EmptyPayload{}), ""},
        DecodeCase{"start_empty", R"({"type":"start_session","payload":{}})", msg(MT::StartSession, EmptyPayload{}), ""},
        DecodeCase{"start_wrapped", R"({"type":"start_session","payload":{"StartSession":{"session_id":"abc"}}})", {},
                   "Failed to deserialize StartSession payload: missing field `session_id` at line 1 column 72"},
        DecodeCase{"start_arr_empty", R"({"type":"start_session","payload":[]})", {},
                   "Failed to deserialize StartSession payload: invalid length 0, expected struct "
                   "StartSessionPayload with 1 element at line 1 column 37"},
        DecodeCase{"start_arr_long", R"({"type":"start_session","payload":["a","b"]})", {},
                   "Failed to deserialize StartSession payload: invalid length 2, expected fewer "
                   "elements in array at line 1 column 44"},
        DecodeCase{"start_id_number", R"({"type":"start_session","payload":{"session_id":5}})", {},
                   "Failed to deserialize StartSession payload: invalid type: integer `5`, expected a "
                   "string at line 1 column 51"},
        DecodeCase{"start_payload_string", R"({"type":"start_session","payload":"abc"})", {},
                   "Failed to deserialize StartSession payload: invalid type: string, expected struct "
                   "StartSessionPayload at line 1 column 40"},
        DecodeCase{"end_obj", R"({"type":"end_session","payload":{"session_id":"s9","extra":[1,{}]}})",
                   msg(MT::EndSession, EndSessionPayload{"s9"}), ""},
        // A repeated key inside a payload counts once, with its last value.
        DecodeCase{"payload_repeat", R"({"type":"end_session","payload":{"session_id":"a","session_id":"b"}})",
                   msg(MT::EndSession, EndSessionPayload{"b"}), ""},
        // type: required, exact, once; the enum's map form.
        DecodeCase{"no_type", R"({"payload":{"session_id":"abc"}})", {}, "missing field `type` at line 1 column 32"},
        DecodeCase{"type_case", R"({"type":"Start_Session"})", {},
                   "unknown variant `Start_Session`, expected one of `join_request`, `join_response`, "
                   "`error`, `restart_host`, `start_session`, `end_session`, `update_host` at line 1 column 23"},
        DecodeCase{"type_twice", R"({"type":"error","type":"error"})", {}, "duplicate field `type` at line 1 column 22"},
        DecodeCase{"type_map_form", R"({"type":{"restart_host":null}})", msg(MT::RestartHost, EmptyPayload{}), ""},
        DecodeCase{"type_number", R"({"type":5})", {},
                   "invalid type: integer `5`, expected enum MessageType at line 1 column 10"},
        DecodeCase{"payload_twice", R"({"type":"error","payload":null,"payload":null})", {},
                   "duplicate field `payload` at line 1 column 40"},
        DecodeCase{"source_twice", R"({"type":"error","source":null,"source":null})", {},
                   "duplicate field `source` at line 1 column 38"},
        // source/target: unreadable means default, readable forms.
        DecodeCase{"source_null", R"({"type":"update_host","source":null})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"source_abc", R"({"type":"update_host","source":"abc"})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"source_5", R"({"type":"update_host","source":5})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"source_no_type", R"({"type":"update_host","source":{"id":null}})", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"source_dup_key", R"({"type":"update_host","source":{"type":"host","type":"host"}})",
                   msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"source_host", R"({"type":"update_host","source":{"type":"host"}})",
                   msg(MT::UpdateHost, EmptyPayload{}, Identifier{IdentifierType::Host, {}}), ""},
        DecodeCase{"source_upper", R"({"type":"update_host","source":{"type":"client","id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
                   msg(MT::UpdateHost, EmptyPayload{}, kClientU), ""},
        DecodeCase{"source_simple", R"({"type":"update_host","source":{"type":"client","id":"67e5504410b1426f9247bb680e5fe0c8"}})",
                   msg(MT::UpdateHost, EmptyPayload{}, kClientU), ""},
        DecodeCase{"source_braced", R"({"type":"update_host","source":{"type":"client","id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})",
                   msg(MT::UpdateHost, EmptyPayload{}, kClientU), ""},
        DecodeCase{"source_urn", R"({"type":"update_host","source":{"type":"client","id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}})",
                   msg(MT::UpdateHost, EmptyPayload{}, kClientU), ""},
        DecodeCase{"target_array", R"({"type":"update_host","target":["client","67e55044-10b1-426f-9247-bb680e5fe0c8"]})",
                   msg(MT::UpdateHost, EmptyPayload{}, {}, kClientU), ""},
        DecodeCase{"target_type_map", R"({"target":{"type":{"host":null}},"type":"update_host"})",
                   msg(MT::UpdateHost, EmptyPayload{}, {}, Identifier{IdentifierType::Host, {}}), ""},
        // Unknown keys skipped at the top level.
        DecodeCase{"extra_obj", R"({"extra":{"a":[1,2,{"b":null}]},"type":"update_host","extra2":3})",
                   msg(MT::UpdateHost, EmptyPayload{}), ""},
        // error payload.
        DecodeCase{"error_code", R"({"type":"error","payload":{"code":"E1"}})", msg(MT::Error, ErrorPayload{"E1", {}}), ""},
        DecodeCase{"error_no_code", R"({"type":"error","payload":{"message":"m"}})", {},
                   "Failed to deserialize Error payload: missing field `code` at line 1 column 42"},
        // join_response: empty fields, UUID text.
        DecodeCase{"join_resp_nulls", R"({"type":"join_response","payload":{"turn_user":null,"turn_pass":null}})",
                   msg(MT::JoinResponse, JoinResponsePayload{}), ""},
        DecodeCase{"join_resp_user", R"({"type":"join_response","payload":{"turn_user":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})",
                   msg(MT::JoinResponse, JoinResponsePayload{uuid(kU), {}}), ""},
        DecodeCase{"join_resp_bad_uuid", R"({"type":"join_response","payload":{"turn_user":"s3cr3t","turn_pass":"pw"}})", {},
                   "Failed to deserialize JoinResponse payload: UUID parsing failed: invalid length: "
                   "expected 32, 36, 38 or 45 characters, found 6 at line 1 column 74"},
        DecodeCase{"join_resp_user_number", R"({"type":"join_response","payload":{"turn_user":7}})", {},
                   "Failed to deserialize JoinResponse payload: invalid type: integer `7`, expected a "
                   "formatted UUID string at line 1 column 50"},
        DecodeCase{"restart_reason", R"({"type":"restart_host","payload":{"reason":"r"}})",
                   msg(MT::RestartHost, RestartHostPayload{"r"}), ""},
        DecodeCase{"join_req", R"({"type":"join_request","payload":["0.1.0",null]})",
                   msg(MT::JoinRequest, JoinRequestPayload{"0.1.0", {}}), ""},
        // Whole-text rules.
        DecodeCase{"whitespace", " \t\r\n{\"type\":\"update_host\"} \n", msg(MT::UpdateHost, EmptyPayload{}), ""},
        DecodeCase{"second_value", R"({"type":"update_host"}{})", {}, "trailing characters at line 1 column 23"},
        DecodeCase{"trailing_x", "{\"type\":\"update_host\"}\n x", {}, "trailing characters at line 2 column 2"},
        DecodeCase{"not_object", R"(["update_host"])", {},
                   "invalid type: sequence, expected a WebSocket message with type, source, target, "
                   "and payload fields at line 1 column 1"},
        DecodeCase{"string_top", R"("x")", {},
                   "invalid type: string, expected a WebSocket message with type, source, target, and "
                   "payload fields at line 1 column 3"}),
    [](const auto& info) { return info.param.name; });

// The inputs break in different places: inside the secret string, after a closed payload, on a
// payload of the wrong kind, on a user that is no UUID, on a byte order mark, on no text at all
// and on a comma before the closing brace. Going by the wording in the table above, the bad UUID
// is reported by its length, 14 here, and not by its characters.
TEST(BackendMessage, MalformedTextFailsWithoutEchoingSecrets) {
  const char* texts[] = {
      R"({"type":"join_response","payload":{"turn_pass":"hunter2-secret)",
      R"({"type":"join_response","payload":{"turn_pass":"hunter2-secret"} x)",
      R"({"type":"join_response","payload":"hunter2-secret"})",
      R"({"type":"join_response","payload":{"turn_user":"hunter2-secret"}})",
      "\xEF\xBB\xBF{\"type\":\"update_host\"}",
      "",
      R"({"type":"update_host",})",
  };
  for (const char* t : texts) {
    auto r = BackendMessage::decode(t);
    ASSERT_FALSE(r.has_value()) << t;
    // Looking for the first part of the secret alone also catches a message that quotes it cut
    // short after that part.
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
}

// encode puts a payload inside an object named after its kind, as in
// {"JoinRequest":{"version":"0.1.0"}}, while an empty payload becomes the bare string "Empty".
// Unset fields differ by payload: the join response writes them as null, the join request and the
// restart leave them out. Default identifiers are still written, with an empty type and a null id.
TEST(BackendMessage, WritesWrappedCompactForm) {
  const std::pair<BackendMessage, std::string> cases[] = {
      {msg(MT::JoinRequest, JoinRequestPayload{"0.1.0", {}}),
       R"({"type":"join_request","source":{"type":"","id":null},"target":{"type":"","id":null},"payload":{"JoinRequest":{"version":"0.1.0"}}})"},
      {msg(MT::JoinResponse, JoinResponsePayload{}, Identifier{IdentifierType::Host, {}}, kClientU),
       R"({"type":"join_response","source":{"type":"host","id":null},"target":{"type":"client","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"payload":{"JoinResponse":{"turn_user":null,"turn_pass":null}}})"},
      {msg(MT::RestartHost, RestartHostPayload{}),
       R"({"type":"restart_host","source":{"type":"","id":null},"target":{"type":"","id":null},"payload":{"RestartHost":{}}})"},
      {msg(MT::UpdateHost, EmptyPayload{}),
       R"({"type":"update_host","source":{"type":"","id":null},"target":{"type":"","id":null},"payload":"Empty"})"},
      {msg(MT::Error, ErrorPayload{"E\"1", "line\nand\x01"}),
       R"({"type":"error","source":{"type":"","id":null},"target":{"type":"","id":null},"payload":{"Error":{"code":"E\"1","message":"line\nand\u0001"}}})"},
  };
  for (const auto& [m, text] : cases) EXPECT_EQ(m.encode(), text);
  // The written form is not the read form.
  auto back = BackendMessage::decode(msg(MT::StartSession, StartSessionPayload{"abc"}).encode());
  // The wrapper puts session_id one level too deep for decode, the same shape as in the
  // start_wrapped row, so encoded messages with a payload like this cannot be looped back as test
  // input. Incoming frames need the fields directly under payload.
  EXPECT_FALSE(back.has_value());
}

// Parsing accepts several spellings and writing gives one: 32 upper-case digits come back in lower
// case with hyphens. The decode table also shows braces, 38 characters, and the urn:uuid: prefix,
// 45 characters, being accepted.
TEST(Uuid, TextForms) {
  EXPECT_EQ(uuid("67E5504410B1426F9247BB680E5FE0C8").to_string(), kU);
  // The second text is one digit short, at 35 characters. The last four have accepted lengths, 36,
  // 38, 45 and 32, and fail on their characters instead: a plus sign for a hyphen, round brackets
  // for braces, an upper-case URN prefix and a letter that is no hex digit.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044+10b1-426f-9247-bb680e5fe0c8",
                          "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "g7e5504410b1426f9247bb680e5fe0c8"}) {
    auto r = Uuid::parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // Only the common prefix is checked, because the rest differs from case to case.
    EXPECT_TRUE(r.error().message.starts_with("UUID parsing failed: ")) << r.error().message;
  }
}

struct ActiveCase {
  std::string name;
  std::string body;
  std::vector<std::string> ids;  // read ok: the ids in order
  // Left empty in a row that should read. Unlike in the decode table, this text decides the
  // branch, so an expected error must be spelled out here.
  std::string error;             // else: the exact error
};
class ActiveTable : public ::testing::TestWithParam<ActiveCase> {};

TEST_P(ActiveTable, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  auto r = ActiveSessionsResponse::decode(c.body);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<std::string> ids;
    for (const auto& s : r->data) ids.push_back(s.id);
    // Only the ids and their order are compared; the count and the other session fields are not
    // checked.
    EXPECT_EQ(ids, c.ids);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The count is checked for type and range but not against the data: 0 with one session still
// yields s1. It must fit an unsigned 32-bit number, so 4294967295 reads and 4294967296 fails. A
// bad number is placed one past its last digit: 4294967296 fills columns 10 to 19 and the error
// names 20. When both fields are absent, count is reported first. A session written as an array
// needs all seven values, with null for unset ones, while an object may leave those out. Unlike in
// a message payload, a repeated key inside a session is an error.
INSTANTIATE_TEST_SUITE_P(
    ActiveSessionsResponse, ActiveTable,
    ::testing::Values(
        ActiveCase{"count_disagrees", R"({"count":0,"data":[{"id":"s1","device_id":"d1","owner_id":"o1","started_at":"t"}]})", {"s1"}, ""},
        ActiveCase{"ended", R"({"count":1,"data":[{"id":"s1","device_id":"d1","owner_id":"o1","started_at":"t","ended_at":"t2","end_reason":"done"}]})", {"s1"}, ""},
        ActiveCase{"array_forms", R"([2,[["s1","d","o",null,"t",null,null],{"id":"s2","x":{"y":[1]},"device_id":"d","owner_id":"o","org_id":null,"started_at":"t"}]])", {"s1", "s2"}, ""},
        ActiveCase{"extra_keys", R"({"more":[{}],"data":[],"count":4294967295})", {}, ""},
        ActiveCase{"no_count", R"({"data":[]})", {}, "missing field `count` at line 1 column 11"},
        ActiveCase{"neither", R"({})", {}, "missing field `count` at line 1 column 2"},
        ActiveCase{"no_data", R"({"count":1})", {}, "missing field `data` at line 1 column 11"},
        ActiveCase{"no_started_at", R"({"count":1,"data":[{"id":"s1","device_id":"d1","owner_id":"o1"}]})", {},
                   "missing field `started_at` at line 1 column 63"},
        ActiveCase{"negative", R"({"count":-1,"data":[]})", {}, "invalid value: integer `-1`, expected u32 at line 1 column 12"},
        ActiveCase{"too_big", R"({"count":4294967296,"data":[]})", {},
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        ActiveCase{"fraction", R"({"count":1.5,"data":[]})", {},
                   "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
        ActiveCase{"dup_count", R"({"count":1,"count":1,"data":[]})", {}, "duplicate field `count` at line 1 column 18"},
        ActiveCase{"dup_id", R"({"count":1,"data":[{"id":"a","id":"b"}]})", {}, "duplicate field `id` at line 1 column 33"},
        ActiveCase{"id_number", R"({"count":1,"data":[{"id":1}]})", {},
                   "invalid type: integer `1`, expected a string at line 1 column 27"},
        ActiveCase{"element_string", R"({"count":1,"data":["s1"]})", {},
                   "invalid type: string, expected struct ActiveSession at line 1 column 23"},
        ActiveCase{"short_array", R"({"count":1,"data":[["s1"]]})", {},
                   "invalid length 1, expected struct ActiveSession with 7 elements at line 1 column 25"},
        ActiveCase{"top_string", R"("x")", {},
                   "invalid type: string, expected struct ActiveSessionsResponse at line 1 column 3"},
        ActiveCase{"trailing", R"({"count":0,"data":[]} [])", {}, "trailing characters at line 1 column 23"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace TarnWickV2::host

namespace TarnWickV2::host {
namespace {

// Hostile nesting neither crashes nor costs a node per level: anything nested
// deeper than 128 is refused before it is parsed, wherever it stands; 128
// levels are still read.
TEST(BackendMessage, DeepNestingIsRefusedUpFront) {
  // The brackets balance, so depth is what stops the read and not an unfinished text.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string text;
    std::size_t column;  // of the bracket that goes too deep
  };
  const std::string start = R"({"type":"start_session","payload":)";
  const std::string extra = R"({"type":"update_host","x":)";
  const std::string source = R"({"type":"update_host","source":)";
  // Three places are tried: the payload, an unknown key and the source. The last two are otherwise
  // lenient, since unknown values are skipped and an unreadable source becomes the default, yet
  // nesting beyond the limit fails the whole message there too.
  for (const auto& c : {Case{start + deep + "}", start.size() + 128}, Case{extra + deep + "}", extra.size() + 128},
                        Case{source + deep + "}", source.size() + 128}}) {
    auto got = BackendMessage::decode(c.text);
    ASSERT_FALSE(got.has_value());
    // The outer object is level 1, so bracket n is level n + 1 and bracket 128 is the first at
    // level 129. With the 34 characters of start before it, the column is 162.
    EXPECT_EQ(got.error().message, "recursion limit exceeded at line 1 column " + std::to_string(c.column));
  }
  // The sessions reply keeps the same limit; this prefix is 25 characters long, so the error names
  // column 153.
  const std::string active = R"({"count":0,"data":[],"x":)";
  auto refused = ActiveSessionsResponse::decode(active + deep + "}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "recursion limit exceeded at line 1 column " + std::to_string(active.size() + 128));
  // At the limit (the outer object is level 1), nesting is read as before.
  const std::string fits = std::string(127, '[') + std::string(127, ']');
  // Placed under an unknown key, where the value's type does not matter, so only the depth is
  // tested.
  EXPECT_TRUE(BackendMessage::decode(extra + fits + "}").has_value());
  EXPECT_TRUE(ActiveSessionsResponse::decode(active + fits + "}").has_value());
}

}  // namespace
}  // namespace TarnWickV2::host
