/*
 * Prepares what a backend connection attempt needs (URL, bearer header, request text) and carries
 * out the join exchange over a connection that is already open. run_join_sequence sends the
 * request, then races await_join_response against a single timer. The reader passes text frames to
 * on_text, which either settles the join or tells it to go on reading. Whatever ends the exchange
 * comes back as a JoinResult, so a caller sees success or one JoinSequenceError.
 */
#include "host/join.h"

#include <fmt/format.h>

#include <variant>

#include "host/frame_log.h"
#include "host/message.h"
#include "host/service_log.h"
#include "platform/log.h"

namespace TarnWickV2::host {

using namespace boost::asio::experimental::awaitable_operators;

std::string JoinSequenceError::text() const {
  switch (kind) {
    case Kind::Timeout: return "Join sequence timed out";
    case Kind::TransportError: return fmt::format("Transport error: {}", detail);
    case Kind::ServerClosed: return "Server closed connection";
    case Kind::InvalidResponse: return "Invalid join response";
  }
  return "Invalid join response";
}

std::string ws_url(std::string_view endpoint) { return fmt::format("{}/{}", endpoint, "api/host/ws"); }

// Checks the bare token before it is joined to the prefix; the error is a fixed text, so a
// rejected token is not repeated in it.
platform::Result<std::string> bearer_header(std::string_view token) {
  if (!platform::valid_header_value(token)) return platform::fail("invalid HTTP header value");
  return fmt::format("Bearer {}", token);
}

std::string join_request_text() {
  BackendMessage msg;
  msg.type = MessageType::JoinRequest;
  msg.payload = JoinRequestPayload{std::string(JOIN_PROTOCOL_VERSION), std::nullopt};
  return msg.encode();
}

namespace {

using JoinResult = platform::Result<void, JoinSequenceError>;

JoinResult fail_with(JoinSequenceError::Kind kind, std::string detail = {}) {
  return std::unexpected(JoinSequenceError{kind, std::move(detail)});
}

// What one text frame means for the join: done (success or failure) or keep
// waiting (empty optional).
std::optional<JoinResult> on_text(const std::string& text) {
  QLOG_DEBUG(kLogTarget, "Received text message during join: {}", frame_for_log(text));
  auto msg = BackendMessage::decode(text);
  // A frame that cannot be decoded ends the join at once, whereas a readable message of another
  // type, even an Error, is only logged and the wait goes on.
  if (!msg) {
    QLOG_ERROR(kLogTarget, "Failed to parse message: {}", error_for_log(text, msg.error().text()));
    return fail_with(JoinSequenceError::Kind::InvalidResponse);
  }
  if (msg->type != MessageType::JoinResponse) {
    QLOG_WARN(kLogTarget, "Received unexpected message type during join: {}", log_name(msg->type));
    return std::nullopt;
  }
  const auto* response = std::get_if<JoinResponsePayload>(&msg->payload);
  if (!response) return fail_with(JoinSequenceError::Kind::InvalidResponse);
  // One credential is enough: turn_user with a null turn_pass is accepted, and only a response
  // lacking both is refused.
  if (!response->turn_user && !response->turn_pass) {
    QLOG_WARN(kLogTarget, "Join response received but no TURN credentials provided");
    return fail_with(JoinSequenceError::Kind::InvalidResponse);
  }
  // The credentials are only proof of acceptance here; nothing keeps them.
  QLOG_INFO(kLogTarget, "Join accepted! Received TURN credentials");
  return JoinResult{};
}

}  // namespace

namespace {

// Reads until the join is decided; raced as a whole against the one timer.
platform::awaitable<JoinResult> await_join_response(platform::WebSocketConnection& conn) {
  for (;;) {
    auto item = co_await conn.receive();
    if (std::holds_alternative<platform::ws::End>(item))
      co_return fail_with(JoinSequenceError::Kind::ServerClosed);
    if (auto* err = std::get_if<platform::ws::Error>(&item))
      co_return fail_with(JoinSequenceError::Kind::TransportError, err->message);
    if (std::holds_alternative<platform::ws::Close>(item)) {
      QLOG_INFO(kLogTarget, "Server closed connection during join");
      co_return fail_with(JoinSequenceError::Kind::ServerClosed);
    }
    if (auto* text = std::get_if<platform::ws::Text>(&item)) {
      // This tests the optional, not the result inside it: a failed join is also a decision and
      // must end the loop.
      if (auto done = on_text(text->data)) co_return std::move(*done);
      continue;
    }
    QLOG_TRACE(kLogTarget, "Received non-text message during join, ignoring");
  }
}

}  // namespace

platform::awaitable<JoinResult> run_join_sequence(platform::WebSocketConnection& conn, platform::Clock& clock) {
  QLOG_INFO(kLogTarget, "Sending join request (version {})", JOIN_PROTOCOL_VERSION);
  auto request = join_request_text();
  // The timer starts only after this await, so time spent sending does not count towards
  // JOIN_TIMEOUT.
  if (auto sent = co_await conn.send_text(std::move(request)); !sent)
    co_return fail_with(JoinSequenceError::Kind::TransportError, sent.error().text());

  // One timer for the whole wait: ignored frames do not extend it.
  auto first = co_await (await_join_response(conn) || clock.sleep_for(JOIN_TIMEOUT));
  // The index tells which side of the race finished first: 0 is the reader, 1 the timer. The
  // operator cancels the loser, so no read is left pending on the connection after a timeout.
  if (first.index() == 1) co_return fail_with(JoinSequenceError::Kind::Timeout);
  co_return std::get<0>(std::move(first));
}

}  // namespace TarnWickV2::host
