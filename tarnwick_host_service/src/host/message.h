#pragma once
// The JSON messages exchanged with the streaming backend: one BackendMessage
// per WebSocket text frame, and the body of the active-sessions reply.
//
// The written and the read form of a payload differ on purpose: encode() wraps
// the payload in an object keyed by its variant name ({"JoinRequest":{...}}) or
// writes the string "Empty"; decode() expects the bare record chosen by the
// message's type. So encode() output does not read back.
//
// Both readers are pure functions and strict: every failure is an error text
// ending in " at line {} column {}", and no partial result is returned. Error
// texts never echo string values of the input (a frame may hold TURN
// credentials), only the names of keys, types and expected things.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace TarnWickV2::host {

// 16-byte UUID. Reads the 32-digit, 36-character grouped, braced and
// "urn:uuid:" forms (either case); writes the grouped lower-case form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Error text begins "UUID parsing failed: ".
  static platform::Result<Uuid> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

enum class MessageType : std::uint8_t {
  JoinRequest = 0,
  JoinResponse = 1,
  Error = 2,
  RestartHost = 3,
  StartSession = 4,
  EndSession = 5,
  UpdateHost = 6,
};

// "join_request", ... as on the wire.
std::string_view wire_name(MessageType t);
// `JoinRequest`, ... as printed in log texts.
std::string_view log_name(MessageType t);

enum class IdentifierType : std::uint8_t { Host = 0, Client = 1, Unspecified = 2 };

struct Identifier {
  IdentifierType type = IdentifierType::Unspecified;
  std::optional<Uuid> id;
  bool operator==(const Identifier&) const = default;
};

struct JoinRequestPayload {
  std::string version;
  std::optional<std::string> host_id;
  bool operator==(const JoinRequestPayload&) const = default;
};
struct JoinResponsePayload {
  std::optional<Uuid> turn_user;
  std::optional<std::string> turn_pass;
  bool operator==(const JoinResponsePayload&) const = default;
};
struct ErrorPayload {
  std::string code;
  std::optional<std::string> message;
  bool operator==(const ErrorPayload&) const = default;
};
struct RestartHostPayload {
  std::optional<std::string> reason;
  bool operator==(const RestartHostPayload&) const = default;
};
struct StartSessionPayload {
  std::string session_id;
  bool operator==(const StartSessionPayload&) const = default;
};
struct EndSessionPayload {
  std::string session_id;
  bool operator==(const EndSessionPayload&) const = default;
};
struct EmptyPayload {
  bool operator==(const EmptyPayload&) const = default;
};

// Alternative index = the variant's number (JoinRequest 0 ... Empty 6).
using MessagePayload =
    std::variant<JoinRequestPayload, JoinResponsePayload, ErrorPayload, RestartHostPayload,
                 StartSessionPayload, EndSessionPayload, EmptyPayload>;

struct BackendMessage {
  MessageType type = MessageType::JoinRequest;
  Identifier source;
  Identifier target;
  MessagePayload payload = EmptyPayload{};

  // Compact JSON in the written (wrapped) form. Cannot fail.
  std::string encode() const;
  // Reads one text frame in the read (bare) form.
  static platform::Result<BackendMessage> decode(std::string_view text);

  bool operator==(const BackendMessage&) const = default;
};

struct ActiveSession {
  std::string id;
  std::string device_id;
  std::string owner_id;
  std::optional<std::string> org_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> end_reason;
  bool operator==(const ActiveSession&) const = default;
};

struct ActiveSessionsResponse {
  std::uint32_t count = 0;
  std::vector<ActiveSession> data;

  // Reads the body of the active-sessions reply.
  static platform::Result<ActiveSessionsResponse> decode(std::string_view body);
};

}  // namespace TarnWickV2::host
