#pragma once
// Messages of the gRPC service host.SessionHostIPC, with our own decoder for
// the requests (so that decoding errors read exactly as the session program's
// operators know them) and encoder for the responses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.h"

namespace TarnWickV2::session {

inline constexpr std::string_view kSessionServiceConnectPath = "/host.SessionHostIPC/SessionServiceConnect";
inline constexpr std::string_view kClientConnectionPath = "/host.SessionHostIPC/ClientConnection";

// --- requests (decoded) ---
struct SessionInitRequest {
  std::string session_id;
  bool operator==(const SessionInitRequest&) const = default;
};
struct SessionState {
  std::int32_t conn = 0;
  std::int32_t video = 0;
  std::int32_t audio = 0;
  bool operator==(const SessionState&) const = default;
};
struct SessionRequest {
  std::variant<std::monostate, SessionInitRequest, SessionState> payload;
  bool operator==(const SessionRequest&) const = default;
};

struct ClientAuth {
  std::int32_t auth_type = 0;
  std::string id;
  bool operator==(const ClientAuth&) const = default;
};
struct ClientConnectionInfo {
  std::string id;
  std::string session_id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> user_agent;
  std::optional<ClientAuth> auth;
  bool operator==(const ClientConnectionInfo&) const = default;
};
struct ClientState {  // field numbers 2 and 3; there is no field 1
  std::int32_t conn_state = 0;
  std::int32_t num_gamepads = 0;
  bool operator==(const ClientState&) const = default;
};
struct ClientConnectionRequest {
  std::variant<std::monostate, ClientConnectionInfo, ClientState> payload;
  bool operator==(const ClientConnectionRequest&) const = default;
};

// --- responses (encoded) ---
struct SessionInitResponse {
  std::string token;
  std::string endpoint;
};
struct SessionNotice {
  std::string message;
};
struct SessionResponse {
  std::variant<std::monostate, SessionInitResponse, SessionNotice> payload;
};

struct ClientApproval {
  bool approved = false;
  std::string message;
};
struct DisconnectReasonText {  // the `disconnect_reason` string variant
  std::string text;
};
struct ClientConnectionResponse {
  std::variant<std::monostate, ClientApproval, DisconnectReasonText> payload;
};

// Decoding. The error text is the whole "failed to decode Protobuf message:
// <Message>.<field>: ...<cause>" form.
platform::Result<SessionRequest> decode_session_request(std::string_view bytes);
platform::Result<ClientConnectionRequest> decode_client_connection_request(std::string_view bytes);

// Encoding (never fails).
std::string encode(const SessionResponse& m);
std::string encode(const ClientConnectionResponse& m);

}  // namespace TarnWickV2::session
