/*
 * Decodes one protobuf message by hand and formats it for printing. Decoding reads a key, splits
 * it into field number and wire type, then stores the value of a known field or skips an unknown
 * one, until the input is used up. The nested reader advances through the bytes as it goes, so
 * each value must be consumed in full before the next key is read. The first error ends decoding
 * and no partial message is returned.
 */
#include "tarnwick_host_service/elevated_executor/src/client/response_codec.h"

#include <fmt/format.h>

#include "platform/proto_wire.h"
#include "platform/text.h"

#include <cstdint>
#include <optional>

namespace elevated_executor::client {
namespace {

// Bounds the recursion in skip_field, so nested input cannot use up the stack. The outermost group
// has depth 0: 100 nested groups pass and the 101st fails.
constexpr int kMaxGroupDepth = 100;

enum WireType : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

struct Reader {
  platform::proto_wire::Reader in;

  bool done() const { return in.done(); }
  std::optional<std::uint64_t> varint() { return in.varint(); }

  // A length-delimited value: its length, then that many bytes.
  std::optional<std::string_view> bytes() {
    // A malformed length and a value cut short both give nullopt, which callers report alike as a
    // buffer underflow.
    auto len = in.varint();
    if (!len) return std::nullopt;
    return in.take(*len);
  }

  // Skips the value of a field of `wire` type (a whole group for StartGroup).
  std::expected<void, std::string> skip_field(std::uint32_t number, std::uint32_t wire, int depth) {
    switch (wire) {
      case Varint:
        if (!varint()) return std::unexpected("invalid varint");
        return {};
      case Fixed64:
        if (!in.take(8)) return std::unexpected("buffer underflow");
        return {};
      case Fixed32:
        if (!in.take(4)) return std::unexpected("buffer underflow");
        return {};
      case Len:
        if (!bytes()) return std::unexpected("buffer underflow");
        return {};
      case StartGroup: {
        if (depth >= kMaxGroupDepth) return std::unexpected("recursion limit reached");
        // A group carries no length, so its fields are skipped one by one until the end tag with
        // the same field number.
        for (;;) {
          auto key = varint();
          if (!key) return std::unexpected("invalid varint");
          const auto n = static_cast<std::uint32_t>(*key >> 3), w = static_cast<std::uint32_t>(*key & 7);
          if (w == EndGroup) {
            if (n != number) return std::unexpected("unexpected end group tag");
            return {};
          }
          if (auto r = skip_field(n, w, depth + 1); !r) return r;
        }
      }
      // Reached by wire types 6 and 7, and by an end tag outside a group; inside one, the loop
      // above handles the end tag before recursing.
      default:
        return std::unexpected(fmt::format("invalid wire type value: {}", wire));
    }
  }
};


// An empty `field` is for errors found before a known field is identified, or while skipping an
// unknown one.
std::string fail(std::string_view field, std::string_view what) {
  if (field.empty()) return fmt::format("failed to decode StartServiceResponse: {}", what);
  return fmt::format("failed to decode StartServiceResponse.{}: {}", field, what);
}


}  // namespace

std::expected<executor::StartServiceResponse, std::string> decode_start_service_response(std::string_view bytes) {
  executor::StartServiceResponse out;
  Reader r{platform::proto_wire::Reader(bytes)};
  // Empty input skips the loop and gives a message with default values, not an error.
  while (!r.done()) {
    auto key = r.varint();
    if (!key) return std::unexpected(fail("", "invalid varint"));
    // The low three bits are the wire type, the rest the field number: key 0x1A (26) gives field
    // 3, wire type 2, a length-delimited `error`.
    const auto number = *key >> 3;
    const auto wire = static_cast<std::uint32_t>(*key & 7);
    if (number == 0) return std::unexpected(fail("", "invalid tag value: 0"));
    // Must precede the narrowing of `number` to 32 bits below, which could otherwise turn a large
    // number into a different one.
    if (*key > 0xFFFFFFFF) return std::unexpected(fail("", fmt::format("invalid key value: {}", *key)));
    const char* field = number == 1 ? "state" : number == 2 ? "exit_code" : number == 3 ? "error" : nullptr;
    if (!field) {
      if (auto s = r.skip_field(static_cast<std::uint32_t>(number), wire, 0); !s) return std::unexpected(fail("", s.error()));
      continue;
    }
    const std::uint32_t expected_wire = number == 3 ? Len : Varint;
    if (wire != expected_wire)
      return std::unexpected(
          fail(field, fmt::format("invalid wire type: {} (expected {})", wire, expected_wire)));
    if (number == 3) {
      auto s = r.bytes();
      if (!s) return std::unexpected(fail(field, "buffer underflow"));
      if (!platform::text::valid_utf8(*s)) return std::unexpected(fail(field, "invalid string value: data is not UTF-8 encoded"));
      // `*s` is a view into the input, so the message gets its own copy.
      out.set_error(std::string(*s));
      continue;
    }
    auto v = r.varint();
    if (!v) return std::unexpected(fail(field, "invalid varint"));
    // int32 and enum values are the low 32 bits of the varint.
    const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    if (number == 1) {
      // A state outside the known four is kept as its number, which state_name then prints.
      out.set_state(static_cast<executor::ServiceState>(value));
    } else {
      out.set_exit_code(value);
    }
  }
  return out;
}

std::string state_name(int state) {
  switch (state) {
    case executor::Running: return "Running";
    case executor::Exited: return "Exited";
    case executor::Failed: return "Failed";
    case executor::Restarting: return "Restarting";
    default: return std::to_string(state);
  }
}

std::string to_string(const executor::StartServiceResponse& r) {
  // has_error keeps an absent error, printed as None, apart from one that is present but empty.
  const std::string error = platform::text::debug_option(r.has_error() ? std::optional<std::string>(r.error()) : std::nullopt);
  return fmt::format("StartServiceResponse {{ state: {}, exit_code: {}, error: {} }}", state_name(r.state()),
                     r.exit_code(), error);
}

}  // namespace elevated_executor::client
