// Names, UUID text forms, the writer, and the reader's shared error texts.
#include "tarnwick_host_service/src/host/message.h"

#include <fmt/format.h>

#include "platform/json_text.h"
#include "tarnwick_host_service/src/host/message_json.h"

namespace TarnWickV2::host {

namespace {

// Both name tables are indexed by the numeric value of MessageType, so their order must follow the
// enum: StartSession is 4 and picks "start_session" here and "StartSession" below. A new type
// needs an entry in each at the same position.
constexpr std::string_view kWire[] = {"join_request", "join_response", "error", "restart_host",
                                      "start_session", "end_session", "update_host"};
constexpr std::string_view kLog[] = {"JoinRequest", "JoinResponse", "Error", "RestartHost",
                                     "StartSession", "EndSession", "UpdateHost"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void write_string(std::string& out, std::string_view s) { platform::text::append_json_string(out, s); }

// Keeps the key's value present as null, unlike the optional fields in PayloadWriter that leave
// out the whole key when unset.
void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    out += "null";
  }
}

void write_identifier(std::string& out, const Identifier& id) {
  // Indexed by IdentifierType: Host 0, Client 1, and Unspecified 2, which is written as an empty
  // type string.
  static constexpr std::string_view kType[] = {"host", "client", ""};
  out += "{\"type\":";
  write_string(out, kType[static_cast<int>(id.type)]);
  out += ",\"id\":";
  if (id.id) {
    write_string(out, id.id->to_string());
  } else {
    out += "null";
  }
  out.push_back('}');
}

// Visitor used by encode(), with one overload per payload alternative; a new alternative without
// an overload does not compile. Each appends straight to the caller's string and closes both the
// record and the wrapping object, hence the double braces. EmptyPayload has no record and becomes
// a plain string.
struct PayloadWriter {
  std::string& out;

  void operator()(const JoinRequestPayload& p) {
    out += "{\"JoinRequest\":{\"version\":";
    write_string(out, p.version);
    if (p.host_id) {
      out += ",\"host_id\":";
      write_string(out, *p.host_id);
    }
    out += "}}";
  }
  void operator()(const JoinResponsePayload& p) {
    out += "{\"JoinResponse\":{\"turn_user\":";
    write_optional(out, p.turn_user ? std::optional(p.turn_user->to_string()) : std::nullopt);
    out += ",\"turn_pass\":";
    write_optional(out, p.turn_pass);
    out += "}}";
  }
  void operator()(const ErrorPayload& p) {
    out += "{\"Error\":{\"code\":";
    write_string(out, p.code);
    if (p.message) {
      out += ",\"message\":";
      write_string(out, *p.message);
    }
    out += "}}";
  }
  void operator()(const RestartHostPayload& p) {
    out += "{\"RestartHost\":{";
    // Without a reason the record stays an empty object, giving {"RestartHost":{}}.
    if (p.reason) {
      out += "\"reason\":";
      write_string(out, *p.reason);
    }
    out += "}}";
  }
  void operator()(const StartSessionPayload& p) {
    out += "{\"StartSession\":{\"session_id\":";
    write_string(out, p.session_id);
    out += "}}";
  }
  void operator()(const EndSessionPayload& p) {
    out += "{\"EndSession\":{\"session_id\":";
    write_string(out, p.session_id);
    out += "}}";
  }
  void operator()(const EmptyPayload&) { out += "\"Empty\""; }
};

}  // namespace

std::string_view wire_name(MessageType t) { return kWire[static_cast<int>(t)]; }
std::string_view log_name(MessageType t) { return kLog[static_cast<int>(t)]; }

platform::Result<Uuid> Uuid::parse(std::string_view text) {
  // The input is never echoed: a malformed credential must not reach a log.
  std::string_view body = text;
  // The length alone selects the form: 38 is 36 characters plus two braces, 45 is the 9-character
  // prefix plus 36. Both are cut down to the grouped body, so the loop below sees just 32 or 36
  // characters.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') {
      return platform::fail("UUID parsing failed: invalid braces around a 36-character UUID");
    }
    body = text.substr(1, 36);
  } else if (text.size() == 45) {
    if (!text.starts_with("urn:uuid:")) {
      return platform::fail("UUID parsing failed: expected the prefix `urn:uuid:`");
    }
    body = text.substr(9);
  } else if (text.size() != 32 && text.size() != 36) {
    return platform::fail(fmt::format(
        "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found {}",
        text.size()));
  }
  // Only a 36-character body has hyphens. They stand at 8, 13, 18 and 23, which leaves 32 digits,
  // exactly enough for 16 bytes; the length check is thus what keeps the byte index in range.
  const bool grouped = body.size() == 36;
  Uuid out;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') {
        // Positions in these errors count from 1 within the body, so a brace or prefix that was
        // cut off is not included.
        return platform::fail(
            fmt::format("UUID parsing failed: expected `-` between groups at {}", i + 1));
      }
      continue;
    }
    const int v = hex_value(body[i]);
    if (v < 0) {
      return platform::fail(
          fmt::format("UUID parsing failed: invalid character at {}, expected a hex digit", i + 1));
    }
    // An even nibble fills the high half of its byte and the following odd one the low half: for
    // "a7", the first step stores 0xa0 and the second ORs in 7, giving 0xa7.
    out.bytes[nibble / 2] = static_cast<std::uint8_t>(out.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which yields groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xF]);
  }
  return s;
}

// The type and the payload's wrapper name are written independently: nothing here checks that they
// agree, so the caller has to set a matching pair.
std::string BackendMessage::encode() const {
  std::string out;
  out.reserve(160);
  out += "{\"type\":";
  write_string(out, wire_name(type));
  out += ",\"source\":";
  write_identifier(out, source);
  out += ",\"target\":";
  write_identifier(out, target);
  out += ",\"payload\":";
  std::visit(PayloadWriter{out}, payload);
  out.push_back('}');
  return out;
}

namespace json_detail {

std::string position_suffix(std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

std::string describe_integer(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", v); }

// Names the kind of value found, for use in error texts. Numbers and booleans are passed on with
// their value, but a string's content is not, because it could be a credential.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return describe_bool(v.get<bool>());
    case json::value_t::number_integer: return describe_integer(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_float: return describe_float(v.get<double>());
    case json::value_t::string: return describe_string();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string struct_with(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Reduces the JSON library's parse error to its bare detail by dropping the prefix with its own
// position.
std::string syntax_error_text(const std::string& what) {
  std::string msg = what;
  // "[json.exception.parse_error.101] parse error at line 1, column 5: <detail>"
  if (auto colon = msg.find(": "); colon != std::string::npos) msg = msg.substr(colon + 2);
  // The library quotes the input it read last after this marker, so everything from there on is
  // cut to keep frame content out of the error text.
  if (auto lr = msg.find("; last read: '"); lr != std::string::npos) msg.resize(lr);
  // Truncated input is reported under two spellings; both become one fixed text.
  if (msg.find("unexpected end of input") != std::string::npos ||
      msg.find("unexpected end_of_input") != std::string::npos) {
    return "EOF while parsing a value";
  }
  return msg;
}

}  // namespace json_detail

}  // namespace TarnWickV2::host
