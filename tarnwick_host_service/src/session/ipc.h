#pragma once
// SessionIpcHandler: the per-run implementation of host.SessionHostIPC that
// a session's pipe server serves. It routes each call by its exact path:
//   SessionServiceConnect - the session program identifies itself, receives
//     the API token and the session endpoint, then reports session states;
//   ClientConnection      - one remote client asks to join (see
//     client_connection.cpp);
//   anything else         - UNIMPLEMENTED, without reading the request.
//
// One handler per start attempt of the supervisor, shared (shared_ptr) by the
// supervisor, the pipe server and every call. Thread-safe.
#include <memory>
#include <optional>
#include <string>

#include "host/controller.h"
#include "platform/async_mutex.h"
#include "platform/grpc_server_bridge.h"
#include "platform/oneshot.h"
#include "session/protocol.h"
#include "session/registry.h"
#include "session/types.h"

namespace TarnWickV2::session {

class SessionIpcHandler : public std::enable_shared_from_this<SessionIpcHandler> {
 public:
  using Call = platform::grpc_server::ServerCall;

  static std::shared_ptr<SessionIpcHandler> create(std::string session_id,
                                                   std::shared_ptr<host::HostController> controller,
                                                   std::optional<std::string> endpoint_template);

  // Serves one call to its end. Spawned by the pipe server for every call.
  platform::awaitable<void> serve(std::unique_ptr<Call> call);

  // Completes when the session program has identified itself and received
  // its init response; HandshakeError("Handshake channel closed") when its
  // service call ended before that. Called once per handler.
  platform::awaitable<platform::Result<void, SessionError>> wait_connected();

  // Completes when the accepted SessionServiceConnect call has ended;
  // NotStarted when no call was accepted yet.
  platform::awaitable<platform::Result<void, SessionError>> wait_disconnected();

  const std::string& session_id() const { return session_id_; }
  const std::shared_ptr<ClientRegistry>& clients() const { return clients_; }
  const std::shared_ptr<host::HostController>& controller() const { return controller_; }

 private:
  struct Unit {};
  struct ConnectionEnd {
    std::optional<platform::OneshotReceiver<Unit>> receiver;
    bool completed = false;
  };

  SessionIpcHandler(std::string session_id, std::shared_ptr<host::HostController> controller,
                    std::optional<std::string> endpoint_template);

  platform::awaitable<void> session_service_connect(std::unique_ptr<Call> call);
  platform::awaitable<void> client_connection(std::unique_ptr<Call> call);
  std::string endpoint() const;

  std::shared_ptr<host::HostController> controller_;
  std::string session_id_;
  std::optional<std::string> endpoint_template_;
  std::shared_ptr<ClientRegistry> clients_ = std::make_shared<ClientRegistry>();
  platform::AsyncMutex<std::optional<platform::OneshotReceiver<Unit>>> handshake_receiver_;
  platform::AsyncMutex<std::optional<platform::OneshotSender<Unit>>> handshake_sender_;
  platform::AsyncMutex<ConnectionEnd> connection_end_;
};

// Gives every client still connected the reason "Session ended" and ends its
// stream. Spawned when a run of the session program ends.
platform::awaitable<void> close_all_clients(std::shared_ptr<SessionIpcHandler> handler);

// Wire values to states.
host::ConnectionState session_connection_state(std::int32_t conn);
host::ConnectionState client_connection_state(std::int32_t conn_state);
host::MediaState media_state(std::int32_t value);

// One item of a request stream: a message, the end (empty), or an error text
// (decoding failure or broken call).
template <class Req>
using RequestItem = std::expected<std::optional<Req>, std::string>;

platform::awaitable<RequestItem<SessionRequest>> next_session_request(platform::grpc_server::ServerCall& call);
platform::awaitable<RequestItem<ClientConnectionRequest>> next_client_request(platform::grpc_server::ServerCall& call);

inline constexpr const char* kIpcTarget = "TarnWickV2::session::ipc";

}  // namespace TarnWickV2::session
