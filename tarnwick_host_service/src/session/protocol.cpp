/*
 * Translates between the structs of the protocol header and protobuf wire bytes. Decoding runs one
 * loop over the top-level keys and passes each field to a merge function, which reads a scalar,
 * descends into a nested message or skips an unknown tag. Failures travel as a thrown DecodeError
 * that gathers its field path on the way out, and the top-level loop turns it into an error
 * result. Encoding builds the inner message in its own string first, because its length has to be
 * written before its bytes.
 */
#include "session/protocol.h"

#include "platform/proto_wire.h"
#include "platform/text.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace TarnWickV2::session {
namespace {

// The values are the low three bits of a field key. Reader::key() casts to this type only after
// checking that the number is at most 5.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* name_of(WireType w) {
  // Indexed by the enumerator's value, so the order must match WireType.
  static const char* const names[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                      "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return names[static_cast<int>(w)];
}

// A failure while decoding: the cause, plus the (message, field) path, pushed
// innermost first while the error travels outwards.
struct DecodeError {
  std::string cause;
  // Holds bare pointers, so the names given to field() must outlive the error; string literals do.
  std::vector<std::pair<const char*, const char*>> path;
};

[[noreturn]] void fail(std::string cause) { throw DecodeError{std::move(cause), {}}; }

// Nesting budget of one decode, counted down by one per nested message or group, so that deeply
// nested input ends in an error instead of exhausting the stack.
constexpr int kRecursionLimit = 100;

class Reader {
 public:
  explicit Reader(std::string_view b) : in_(b) {}

  std::size_t remaining() const { return in_.remaining(); }

  std::uint64_t varint() {
    if (auto v = in_.varint()) return *v;
    fail("invalid varint");
  }

  // Splits a key into field number and wire type. For example, 18 (0x12) gives 18 & 7 = 2,
  // LengthDelimited, and 18 >> 3 = 2, field 2. The 32-bit check comes first so that the cast of
  // the tag cannot lose bits.
  std::pair<std::uint32_t, WireType> key() {
    const auto k = varint();
    if (k > 0xFFFFFFFFull) fail(fmt::format("invalid key value: {}", k));
    const auto wt = k & 7;
    if (wt > 5) fail(fmt::format("invalid wire type value: {}", wt));
    const auto tag = static_cast<std::uint32_t>(k >> 3);
    if (tag == 0) fail("invalid tag value: 0");
    return {tag, static_cast<WireType>(wt)};
  }

  // The returned view owns nothing; callers must copy what they keep, as read_string does.
  std::string_view bytes(std::uint64_t n) {
    if (auto b = in_.take(n)) return *b;
    fail("buffer underflow");
  }

  // Reads one length-delimited nested message with `merge(tag, wire_type)`
  // for each field; fields may not run past the declared length.
  template <class Merge>
  void nested(int depth, Merge merge) {
    if (depth <= 0) fail("recursion limit reached");
    const auto len = varint();
    if (len > remaining()) fail("buffer underflow");
    // The number of bytes that must be left once the message is read: with 10 remaining and a
    // length of 4, the limit is 6. The check above keeps this unsigned subtraction from wrapping.
    const std::size_t limit = remaining() - len;
    while (remaining() > limit) {
      auto [tag, wt] = key();
      merge(tag, wt, depth - 1);
    }
    // Reads inside the loop are bounded only by the whole buffer, so a last field that runs past
    // the declared length is noticed here, when fewer bytes remain than the limit.
    if (remaining() != limit) fail("delimited length exceeded");
  }

  // Drops a field that the message does not define.
  void skip(std::uint32_t tag, WireType wt, int depth) {
    if (depth <= 0) fail("recursion limit reached");
    switch (wt) {
      case WireType::Varint: varint(); break;
      case WireType::SixtyFourBit: bytes(8); break;
      case WireType::ThirtyTwoBit: bytes(4); break;
      // Reads the length, then drops that many bytes without looking inside them.
      case WireType::LengthDelimited: bytes(varint()); break;
      case WireType::StartGroup:
        // A group has no length, so its fields are skipped one by one until the end key with the
        // same field number. If the input stops first, key() fails and ends the loop.
        for (;;) {
          auto [inner, iwt] = key();
          if (iwt == WireType::EndGroup) {
            if (inner != tag) fail("unexpected end group tag");
            break;
          }
          skip(inner, iwt, depth - 1);
        }
        break;
      case WireType::EndGroup: fail("unexpected end group tag");
    }
  }

 private:
  platform::proto_wire::Reader in_;
};

void expect(WireType actual, WireType expected) {
  if (actual != expected)
    fail(fmt::format("invalid wire type: {} (expected {})", name_of(actual), name_of(expected)));
}


// Runs `f`; on failure adds (message, field) to the error's path.
template <class F>
void field(const char* message, const char* name, F f) {
  try {
    f();
  } catch (DecodeError& e) {
    // The exception is caught by reference and rethrown as the same object, so each enclosing
    // field() call adds to one path.
    e.path.emplace_back(message, name);
    throw;
  }
}

void read_int32(Reader& r, WireType wt, std::int32_t& out) {
  expect(wt, WireType::Varint);
  // Keeps the low 32 bits. A negative int32 travels as a 64-bit varint: -1 arrives as
  // 0xFFFFFFFFFFFFFFFF, is cut to 0xFFFFFFFF and becomes -1 again.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.varint()));
}

void read_string(Reader& r, WireType wt, std::string& out) {
  expect(wt, WireType::LengthDelimited);
  const auto b = r.bytes(r.varint());
  if (!platform::text::valid_utf8(b)) fail("invalid string value: data is not UTF-8 encoded");
  out.assign(b);
}

// Merges a nested message field into `m` with `merge_fields(reader, tag, wt, depth, m)`.
template <class M, class MergeFields>
void read_message(Reader& r, WireType wt, int depth, M& m, MergeFields merge_fields) {
  expect(wt, WireType::LengthDelimited);
  r.nested(depth, [&](std::uint32_t tag, WireType w, int d) { merge_fields(r, tag, w, d, m); });
}

// Oneof variant `T` of `payload`: the same variant merges, another replaces.
// Merged in place: copying what was collected so far on every repeat of the
// field would make a request of many repeats cost quadratic time.
template <class T, class V, class MergeFields>
void read_variant(Reader& r, WireType wt, int depth, V& payload, MergeFields merge_fields) {
  // For example, a SessionState with conn 1 followed by one with video 2 ends as conn 1, video 2.
  // With a SessionInitRequest between them, the second state starts from defaults and conn is 0.
  if (!std::holds_alternative<T>(payload)) payload.template emplace<T>();
  read_message(r, wt, depth, std::get<T>(payload), merge_fields);
}

void merge_session_init(Reader& r, std::uint32_t tag, WireType wt, int depth, SessionInitRequest& m) {
  if (tag == 1) return field("SessionInitRequest", "session_id", [&] { read_string(r, wt, m.session_id); });
  r.skip(tag, wt, depth);
}

void merge_session_state(Reader& r, std::uint32_t tag, WireType wt, int depth, SessionState& m) {
  switch (tag) {
    case 1: return field("SessionState", "conn", [&] { read_int32(r, wt, m.conn); });
    case 2: return field("SessionState", "video", [&] { read_int32(r, wt, m.video); });
    case 3: return field("SessionState", "audio", [&] { read_int32(r, wt, m.audio); });
    default: r.skip(tag, wt, depth);
  }
}

void merge_client_auth(Reader& r, std::uint32_t tag, WireType wt, int depth, ClientAuth& m) {
  switch (tag) {
    case 1: return field("ClientAuth", "auth_type", [&] { read_int32(r, wt, m.auth_type); });
    case 2: return field("ClientAuth", "id", [&] { read_string(r, wt, m.id); });
    default: r.skip(tag, wt, depth);
  }
}

void read_optional(Reader& r, WireType wt, std::optional<std::string>& out) {
  // Makes the field present even when the string read is empty, so an empty value stays distinct
  // from an absent one.
  if (!out) out.emplace();
  read_string(r, wt, *out);
}

void merge_conn_info(Reader& r, std::uint32_t tag, WireType wt, int depth, ClientConnectionInfo& m) {
  constexpr const char* M = "ClientConnectionInfo";
  switch (tag) {
    case 1: return field(M, "id", [&] { read_string(r, wt, m.id); });
    case 2: return field(M, "session_id", [&] { read_string(r, wt, m.session_id); });
    case 3: return field(M, "first_name", [&] { read_optional(r, wt, m.first_name); });
    case 4: return field(M, "last_name", [&] { read_optional(r, wt, m.last_name); });
    case 5: return field(M, "email", [&] { read_optional(r, wt, m.email); });
    case 6: return field(M, "user_agent", [&] { read_optional(r, wt, m.user_agent); });
    case 7:
      return field(M, "auth", [&] {
        // Created only when absent, so a repeated auth field merges into the earlier one. An auth
        // message of length zero still leaves auth present, with default values.
        if (!m.auth) m.auth.emplace();
        read_message(r, wt, depth, *m.auth, merge_client_auth);
      });
    default: r.skip(tag, wt, depth);
  }
}

void merge_client_state(Reader& r, std::uint32_t tag, WireType wt, int depth, ClientState& m) {
  switch (tag) {
    case 2: return field("ClientState", "conn_state", [&] { read_int32(r, wt, m.conn_state); });
    case 3: return field("ClientState", "num_gamepads", [&] { read_int32(r, wt, m.num_gamepads); });
    // A field 1 lands here too and is skipped like an unknown one, provided it is well formed.
    default: r.skip(tag, wt, depth);
  }
}

// Decodes a whole buffer as one message. Empty input is valid and yields a default M, whose
// payload holds std::monostate, so callers must expect a request without a variant.
template <class M, class MergeTop>
platform::Result<M> decode_top(std::string_view bytes, MergeTop merge_top) {
  M m;
  Reader r(bytes);
  try {
    while (r.remaining() > 0) {
      auto [tag, wt] = r.key();
      merge_top(r, tag, wt, kRecursionLimit, m);
    }
  } catch (const DecodeError& e) {
    std::string text = "failed to decode Protobuf message: ";
    // The path was pushed innermost first, so it is walked backwards. A bad session_id reads
    // "SessionRequest.payload: SessionInitRequest.session_id: " followed by the cause.
    for (auto it = e.path.rbegin(); it != e.path.rend(); ++it) text += fmt::format("{}.{}: ", it->first, it->second);
    return platform::fail(text + e.cause);
  }
  return m;
}

// --- encoding ---
void put_varint(std::string& out, std::uint64_t v) {
  // Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void put_bytes(std::string& out, std::uint32_t tag, std::string_view b) {
  put_varint(out, (tag << 3) | 2);
  put_varint(out, b.size());
  out += b;
}
void put_string(std::string& out, std::uint32_t tag, const std::string& s) {
  // An empty string is left out, since a decoder reads an absent string field as empty.
  if (!s.empty()) put_bytes(out, tag, s);
}

}  // namespace

platform::Result<SessionRequest> decode_session_request(std::string_view bytes) {
  return decode_top<SessionRequest>(bytes, [](Reader& r, std::uint32_t tag, WireType wt, int depth, SessionRequest& m) {
    // Both variants report the field name "payload", the name of the oneof, and not a name of
    // their own. If only unknown fields arrive, the payload stays std::monostate.
    switch (tag) {
      case 1:
        return field("SessionRequest", "payload",
                     [&] { read_variant<SessionInitRequest>(r, wt, depth, m.payload, merge_session_init); });
      case 2:
        return field("SessionRequest", "payload",
                     [&] { read_variant<SessionState>(r, wt, depth, m.payload, merge_session_state); });
      default: r.skip(tag, wt, depth);
    }
  });
}

platform::Result<ClientConnectionRequest> decode_client_connection_request(std::string_view bytes) {
  return decode_top<ClientConnectionRequest>(
      bytes, [](Reader& r, std::uint32_t tag, WireType wt, int depth, ClientConnectionRequest& m) {
        switch (tag) {
          case 1:
            return field("ClientConnectionRequest", "payload", [&] {
              read_variant<ClientConnectionInfo>(r, wt, depth, m.payload, merge_conn_info);
            });
          case 2:
            return field("ClientConnectionRequest", "payload",
                         [&] { read_variant<ClientState>(r, wt, depth, m.payload, merge_client_state); });
          default: r.skip(tag, wt, depth);
        }
      });
}

std::string encode(const SessionResponse& m) {
  std::string out;
  if (auto* init = std::get_if<SessionInitResponse>(&m.payload)) {
    std::string inner;
    put_string(inner, 1, init->token);
    put_string(inner, 2, init->endpoint);
    // Written even when inner is empty, so the reader still sees which variant is set. A response
    // without a variant encodes to an empty string.
    put_bytes(out, 1, inner);
  } else if (auto* notice = std::get_if<SessionNotice>(&m.payload)) {
    std::string inner;
    put_string(inner, 1, notice->message);
    put_bytes(out, 2, inner);
  }
  return out;
}

std::string encode(const ClientConnectionResponse& m) {
  std::string out;
  if (auto* a = std::get_if<ClientApproval>(&m.payload)) {
    std::string inner;
    // A false value is omitted as the default. Approval without a message encodes as 0A 02 08 01,
    // refusal without a message as 0A 00.
    if (a->approved) {
      put_varint(inner, (1 << 3) | 0);
      put_varint(inner, 1);
    }
    put_string(inner, 2, a->message);
    put_bytes(out, 1, inner);
  } else if (auto* d = std::get_if<DisconnectReasonText>(&m.payload)) {
    // Uses put_bytes, not put_string, so that an empty reason still marks this variant as set.
    put_bytes(out, 2, d->text);
  }
  return out;
}

}  // namespace TarnWickV2::session
