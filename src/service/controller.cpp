#include "src/service/controller.h"

#include <fmt/format.h>

#include <functional>

#include "platform/log.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"

namespace vexaloft_host_v2_lib::service {

namespace {

constexpr const char* kTarget = "vexaloft_host_v2_lib::service::controller";

using TarnWickV2::host::capitalised_name;
using TarnWickV2::host::ClientInfo;
using TarnWickV2::host::DisconnectReason;
using TarnWickV2::host::lowercase_name;

// Edits HostState under its write lock, then publishes it with the lock
// released. Every edit records one activity event (the client-disconnect
// edit one or none).
platform::awaitable<void> update_host_state(std::shared_ptr<AppContext> app,
                                            std::function<void(HostState&)> edit) {
  auto state = required_state<SharedHostState>(*app);
  {
    auto guard = co_await state->write();
    edit(*guard);
  }
  co_await emit_status_update(std::move(app));
}

// Failed emits of these events are ignored: the front end catches up with
// the next status update.
void emit_ignoring(AppContext& app, std::string_view event, const nlohmann::json& payload) {
  try {
    (void)app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

bool ends_connection(ConnectionState s) {
  return s == ConnectionState::Disconnected || s == ConnectionState::Failed || s == ConnectionState::Ended;
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& text) { return platform::text::debug_option(text); }

std::shared_ptr<platform::Clock> service_clock(AppContext& app) {
  if (auto c = app.states().try_state<platform::Clock>()) return c;
  return platform::steady_clock();
}

bool AppHostController::replaced(std::string_view report) const {
  if (generation_ == 0 || required_state<ServiceStatus>(*app_)->is_current(generation_)) return false;
  QLOG_DEBUG(kTarget, "Ignoring {} from a replaced host service", report);
  return true;
}

AppHostController::Async<std::string> AppHostController::get_auth_token() {
  // The token is never logged. A stored value that is not UTF-8 counts as
  // no token: the backend link then connects with an empty one.
  auto token = co_await app_->get_api_token();
  if (!token) co_return std::unexpected(token.error());
  if (!platform::text::valid_utf8(*token)) co_return std::string();
  co_return std::move(*token);
}

AppHostController::Async<void> AppHostController::on_connection_state_changed(ConnectionState state) {
  // A replaced connection's late "disconnected" must not wipe the new one's
  // sessions and waiting clients (the restart cleared its own leftovers).
  if (replaced(fmt::format("connection state {}", capitalised_name(state)))) co_return platform::Result<void>();
  if (ends_connection(state)) {
    // The connection is gone and with it every session: turn away the clients
    // still waiting (their channels close), as stopping the service does, so
    // none is let in by the time-out after it vanished from the user's view.
    co_await required_state<PendingApprovals>(*app_)->clear();
  }
  auto apply = [state](HostState& s) {
    s.connection_state = state;
    s.push_event("connection_state", fmt::format("Connection: {}", lowercase_name(state)));
    if (ends_connection(state)) {
      s.sessions.clear();
      s.pending_clients.clear();
      s.connection_state = ConnectionState::Disconnected;
    }
  };
  co_await update_host_state(app_, std::move(apply));

  switch (state) {
    case ConnectionState::Starting:
      QLOG_INFO(kTarget, "Starting...");
      break;
    case ConnectionState::Initializing:
      QLOG_INFO(kTarget, "Initializing connection to backend...");
      break;
    case ConnectionState::Connected:
      QLOG_INFO(kTarget, "Connected to backend service (join completed)");
      co_await app_->service_state_changed(true);
      break;
    case ConnectionState::Reconnecting:
      QLOG_WARN(kTarget, "Reconnecting to backend service...");
      emit_ignoring(*app_, "error", "Reconnecting to backend service");
      break;
    case ConnectionState::Disconnected:
      QLOG_INFO(kTarget, "Disconnected from backend service");
      break;
    case ConnectionState::Failed:
      QLOG_ERROR(kTarget, "Failed to connect to backend service");
      emit_ignoring(*app_, "error", "Failed to connect to backend service");
      break;
    case ConnectionState::Ended:
      QLOG_INFO(kTarget, "Connection ended");
      break;
  }
  co_return platform::Result<void>();
}

AppHostController::Async<bool> AppHostController::on_disconnect(DisconnectReason reason) {
  if (replaced("a disconnect")) co_return false;  // its successor connects instead
  switch (reason.kind) {
    case DisconnectReason::Kind::ServerClosed:
      QLOG_WARN(kTarget, "Disconnected by server");
      co_return true;
    case DisconnectReason::Kind::TransportError:
      QLOG_WARN(kTarget, "Transport error: {}", reason.text);
      co_return true;
    case DisconnectReason::Kind::ConnectionFailed:
      QLOG_ERROR(kTarget, "Connection failed: {}", reason.text);
      co_return true;
    case DisconnectReason::Kind::AuthenticationFailed:
      QLOG_ERROR(kTarget, "Authentication failed - token may be expired");
      co_return false;
  }
  co_return true;
}

AppHostController::Async<void> AppHostController::restart_host(std::optional<std::string> reason) {
  // A replaced service's backend must not restart its successor.
  if (replaced("a restart request")) co_return platform::Result<void>();
  QLOG_WARN(kTarget, "Restart host requested: {}", debug_optional(reason));
  // The restart stops the host service whose backend link called us, so it
  // runs on its own and we answer at once.
  auto ex = co_await platform::asio::this_coro::executor;
  auto app = app_;
  platform::spawn(
      ex,
      [app]() -> platform::awaitable<void> {
        auto r = co_await restart_service(app);
        if (!r) QLOG_ERROR(kTarget, "restart_service failed: {}", r.error().text());
      },
      kTarget, "restart_service");
  co_return platform::Result<void>();
}

AppHostController::Async<void> AppHostController::update_host() {
  QLOG_INFO(kTarget, "Update host requested — emitting force-update");
  platform::Result<void> r;
  try {
    r = app_->emit("force-update", nullptr);
  } catch (const std::exception& e) {
    r = platform::fail(e.what());
  }
  if (!r) co_return platform::fail(fmt::format("emit force-update failed: {}", r.error().text()));
  co_return platform::Result<void>();
}

AppHostController::Async<bool> AppHostController::on_session_start(std::string session_id, TimePoint started_at) {
  if (replaced("a session start")) co_return false;
  QLOG_INFO(kTarget, "Session started: {}", session_id);
  co_await update_host_state(app_, [&](HostState& s) {
    SessionRecord rec;
    rec.id = session_id;
    rec.started_at = started_at;
    s.sessions.insert_or_assign(std::move(rec));
    s.push_event("session_start", fmt::format("Session {} started", session_id));
  });
  co_return true;
}

AppHostController::Async<void> AppHostController::on_session_end(std::string session_id) {
  if (replaced("a session end")) co_return platform::Result<void>();
  QLOG_INFO(kTarget, "Session ended: {}", session_id);
  co_await update_host_state(app_, [&](HostState& s) {
    s.sessions.erase(session_id);
    s.push_event("session_end", fmt::format("Session {} ended", session_id));
  });
  co_return platform::Result<void>();
}

AppHostController::Async<void> AppHostController::on_session_state_changed(std::string session_id,
                                                                         ConnectionState connection,
                                                                         MediaState video, MediaState audio) {
  if (replaced("a session state")) co_return platform::Result<void>();
  QLOG_INFO(kTarget, "Session {} state changed - Connection: {}, Video: {}, Audio: {}", session_id,
            capitalised_name(connection), capitalised_name(video), capitalised_name(audio));
  co_await update_host_state(app_, [&](HostState& s) {
    s.sessions.edit(session_id, [&](SessionRecord& rec) {
      rec.connection_state = connection;
      rec.video_state = video;
      rec.audio_state = audio;
    });
    s.push_event("session_state", fmt::format("Session {} -> conn={}, video={}, audio={}", session_id,
                                              lowercase_name(connection), lowercase_name(video),
                                              lowercase_name(audio)));
  });
  co_return platform::Result<void>();
}

AppHostController::Async<bool> AppHostController::on_client_connect(ClientInfo client, std::string session_id) {
  if (replaced("a joining client")) co_return false;
  QLOG_INFO(kTarget, "Client {} {} connecting to session {}", client.first_name.value_or(""),
            client.last_name.value_or("(no last name)"), session_id);

  auto [sender, receiver] = platform::make_oneshot<bool>();
  const UnixMillis now_ms = unix_millis_now();
  const UnixMillis expires_at_ms = now_ms == 0 ? 0 : now_ms + kApprovalTimeout.count();

  auto approvals = required_state<PendingApprovals>(*app_);
  const auto ticket = co_await approvals->insert(client.id, std::move(sender));

  co_await update_host_state(app_, [&](HostState& s) {
    PendingClientRecord rec{client, session_id};
    rec.expires_at_ms = expires_at_ms;
    rec.filing = ticket;
    s.pending_clients.insert_or_assign(client.id, std::move(rec));
    s.push_event("client_pending",
                 fmt::format("Client {} requesting to join session {}", client.id, session_id));
  });

  // No lock is held while the user decides. The wait removes only its own
  // filing, so a newer arrival with the same id keeps its entry.
  auto clock = service_clock(*app_);
  const bool approved = co_await approvals->wait_decision(client.id, ticket, receiver, *clock, kApprovalTimeout);

  co_await update_host_state(app_, [&](HostState& s) {
    // Only our own pending record goes: a newer arrival with the same id has
    // replaced it with one of its own, which stays until its wait ends.
    if (auto it = s.pending_clients.find(client.id); it != s.pending_clients.end() && it->second.filing == ticket) {
      s.pending_clients.erase(it);
    }
    if (approved) {
      s.sessions.edit(session_id, [&](SessionRecord& session) {
        session.clients.insert_or_assign(client.id, ClientRecord{client});
      });
      s.push_event("client_connect", fmt::format("Client {} joined session {}", client.id, session_id));
    } else {
      s.push_event("client_rejected",
                   fmt::format("Client {} was rejected from session {}", client.id, session_id));
    }
  });
  co_return approved;
}

AppHostController::Async<void> AppHostController::on_client_state_changed(std::string client_id,
                                                                        std::string session_id,
                                                                        ConnectionState state,
                                                                        std::uint32_t num_gamepads) {
  if (replaced("a client state")) co_return platform::Result<void>();
  QLOG_INFO(kTarget, "Client {} in session {} state changed - Connection: {}, Gamepads: {}", client_id,
            session_id, capitalised_name(state), num_gamepads);
  co_await update_host_state(app_, [&](HostState& s) {
    s.sessions.edit(session_id, [&](SessionRecord& session) {
      if (auto c = session.clients.find(client_id); c != session.clients.end()) {
        c->second.connection_state = state;
        c->second.num_gamepads = num_gamepads;
      }
    });
    s.push_event("client_state", fmt::format("Client {} in session {} -> conn={}, gamepads={}", client_id,
                                             session_id, lowercase_name(state), num_gamepads));
  });
  co_return platform::Result<void>();
}

AppHostController::Async<void> AppHostController::on_client_disconnect(std::string client_id,
                                                                     std::string session_id) {
  // Its client ids may be filed again by the successor's sessions.
  if (replaced("a client disconnect")) co_return platform::Result<void>();
  QLOG_INFO(kTarget, "Client {} disconnected from session {}", client_id, session_id);
  // Dropping a still-filed sender ends that client's wait as a rejection.
  (void)co_await required_state<PendingApprovals>(*app_)->remove(client_id);
  co_await update_host_state(app_, [&](HostState& s) {
    const bool was_pending = s.pending_clients.erase(client_id) > 0;
    bool was_admitted = false;
    s.sessions.edit(session_id,
                    [&](SessionRecord& session) { was_admitted = session.clients.erase(client_id) > 0; });
    if (was_admitted)
      s.push_event("client_disconnect", fmt::format("Client {} left session {}", client_id, session_id));
    else if (was_pending)
      s.push_event("client_pending_canceled", fmt::format("Client {} connection canceled", client_id));
  });
  co_return platform::Result<void>();
}

}  // namespace vexaloft_host_v2_lib::service
