#pragma once
// The one interface through which the host service (backend link and session
// host) reaches the application: eleven asynchronous callbacks that report
// connection, session and client events and ask for decisions.
//
// Contract for every callback:
//   - it is awaited to its end by its caller, one call at a time per caller;
//   - it may fail with a platform::Error whose text() callers write into their
//     log records;
//   - the controller is one shared object (held by shared_ptr) whose callbacks
//     may run at the same time from different tasks on the runtime, so an
//     implementation guards its own state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/types.h"
#include "platform/asio.h"
#include "platform/result.h"

namespace TarnWickV2::host {

// Why a backend connection ended (argument of on_disconnect).
struct DisconnectReason {
  enum class Kind : std::uint8_t {
    ServerClosed = 0,
    TransportError = 1,        // carries the error's text
    ConnectionFailed = 2,      // carries a text
    AuthenticationFailed = 3,
  };
  Kind kind = Kind::ServerClosed;
  std::string text;  // empty for the kinds that carry nothing

  static DisconnectReason server_closed() { return {Kind::ServerClosed, {}}; }
  static DisconnectReason transport_error(std::string t) { return {Kind::TransportError, std::move(t)}; }
  static DisconnectReason connection_failed(std::string t) { return {Kind::ConnectionFailed, std::move(t)}; }
  static DisconnectReason authentication_failed() { return {Kind::AuthenticationFailed, {}}; }
  bool operator==(const DisconnectReason&) const = default;
};

class HostController {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  template <class T>
  using Async = platform::awaitable<platform::Result<T>>;

  virtual ~HostController() = default;

  // The API token (backend handshake, session-sync request, and the token
  // handed to each session program).
  virtual Async<std::string> get_auth_token() = 0;
  // The backend link's connection state changed.
  virtual Async<void> on_connection_state_changed(ConnectionState state) = 0;
  // A backend connection ended; answers whether to reconnect.
  virtual Async<bool> on_disconnect(DisconnectReason reason) = 0;
  // The backend asked for a restart of the host (returns once started).
  virtual Async<void> restart_host(std::optional<std::string> reason) = 0;
  // The backend asked for an update of the host.
  virtual Async<void> update_host() = 0;
  // A session is about to start (`started_at`: when the start was asked for);
  // answers whether it may.
  virtual Async<bool> on_session_start(std::string session_id, TimePoint started_at) = 0;
  // A session ended (after it left the session table).
  virtual Async<void> on_session_end(std::string session_id) = 0;
  // A session's connection or media state changed.
  virtual Async<void> on_session_state_changed(std::string session_id, ConnectionState connection,
                                               MediaState video, MediaState audio) = 0;
  // A remote client asks to join `session_id`; answers whether it is approved.
  // May take as long as the user takes to decide.
  virtual Async<bool> on_client_connect(ClientInfo client, std::string session_id) = 0;
  // An approved client's state changed.
  virtual Async<void> on_client_state_changed(std::string client_id, std::string session_id,
                                              ConnectionState state, std::uint32_t num_gamepads) = 0;
  // A client's stream ended (reported once per admitted or denied client).
  virtual Async<void> on_client_disconnect(std::string client_id, std::string session_id) = 0;
};

}  // namespace TarnWickV2::host
