#pragma once
// The opening half of a backend connection attempt: the WebSocket URL, the
// Authorization header and the join sequence (join request, then at most
// JOIN_TIMEOUT for the backend's join response).
#include <chrono>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/websocket.h"

namespace TarnWickV2::host {

inline constexpr std::string_view JOIN_PROTOCOL_VERSION = "0.1.0";
inline constexpr std::chrono::seconds JOIN_TIMEOUT{10};

struct JoinSequenceError {
  enum class Kind { Timeout = 0, TransportError = 1, ServerClosed = 2, InvalidResponse = 3 };
  Kind kind = Kind::Timeout;
  std::string detail;  // the transport error's text (TransportError only)

  // "Join sequence timed out", "Transport error: {}", "Server closed
  // connection" or "Invalid join response".
  std::string text() const;
  bool operator==(const JoinSequenceError&) const = default;
};

// "{endpoint}/api/host/ws", joined without any normalisation.
std::string ws_url(std::string_view endpoint);

// "Bearer {token}", or an error when the token cannot be sent in a header
// (a control byte other than tab, or DEL). Checked before any connection.
platform::Result<std::string> bearer_header(std::string_view token);

// The exact text of the host's join request.
std::string join_request_text();

// Sends the join request and waits for the join response, at most
// JOIN_TIMEOUT on `clock` from the moment the request has been sent.
platform::awaitable<platform::Result<void, JoinSequenceError>> run_join_sequence(
    platform::WebSocketConnection& conn, platform::Clock& clock);

}  // namespace TarnWickV2::host
