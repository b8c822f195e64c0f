/*
 * Serves one backend connection: waits for the shutdown signal or the next WebSocket item, decodes
 * text frames and carries out their commands through the controller or the session table. Each
 * command is awaited before the next receive, so a slow one holds back later frames and the
 * reaction to shutdown. Commands that are malformed or fail are logged and the loop goes on. It
 * ends on shutdown, a transport error or the end of the stream, and its result tells the
 * connection task whether to try again.
 */
#include "host/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "host/frame_log.h"
#include "host/message.h"
#include "host/service_log.h"
#include "platform/log.h"
#include "platform/text.h"
#include "session/types.h"

namespace TarnWickV2::host {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// `msg` is taken by value so that it lives in the coroutine frame: the payload pointers below
// point into it and are used after a co_await. The controller and the session table are references
// and must outlive the call.
platform::awaitable<void> carry_out(BackendMessage msg, HostController& controller,
                                    session::SessionTable& sessions) {
  switch (msg.type) {
    case MessageType::Error: {
      // Type and payload are separate members, so a matching type does not prove that the variant
      // holds the matching payload; get_if gives null when it does not.
      const auto* p = std::get_if<ErrorPayload>(&msg.payload);
      if (!p) {
        QLOG_ERROR(kLogTarget, "Invalid payload for Error");
        co_return;
      }
      QLOG_ERROR(kLogTarget, "Server error ({}): {}", p->code, platform::text::debug_option(p->message));
      co_return;
    }
    case MessageType::RestartHost: {
      std::optional<std::string> reason;
      // Unlike the commands that need their payload, a restart without one is still carried out,
      // just with no reason.
      if (const auto* p = std::get_if<RestartHostPayload>(&msg.payload)) reason = p->reason;
      if (auto r = co_await controller.restart_host(std::move(reason)); !r)
        QLOG_ERROR(kLogTarget, "Controller restart_host error: {}", r.error().text());
      co_return;
    }
    case MessageType::UpdateHost: {
      if (auto r = co_await controller.update_host(); !r)
        QLOG_ERROR(kLogTarget, "Controller update_host error: {}", r.error().text());
      co_return;
    }
    case MessageType::StartSession: {
      const auto* p = std::get_if<StartSessionPayload>(&msg.payload);
      if (!p) {
        QLOG_ERROR(kLogTarget, "Invalid payload for StartSession");
        co_return;
      }
      // Each start is a supervisor and a session program: no backend may
      // make more run at once than one sync could start.
      auto listed = co_await sessions.list_sessions();
      // With one session fewer than the maximum listed, a new id may start; at the maximum only an
      // id already in the list goes on to start_session, since it adds no further session.
      if (listed && listed->size() >= MAX_RUNNING_SESSIONS &&
          std::find(listed->begin(), listed->end(), p->session_id) == listed->end()) {
        QLOG_ERROR(kLogTarget, "Session {} not started: {} sessions are running, the most this host runs at once",
                   p->session_id, listed->size());
        co_return;
      }
      if (auto r = co_await sessions.start_session(p->session_id); r)
        QLOG_INFO(kLogTarget, "Session {} allowed", p->session_id);
      else
        QLOG_ERROR(kLogTarget, "Failed to start session: {}", r.error().debug());
      co_return;
    }
    case MessageType::EndSession: {
      const auto* p = std::get_if<EndSessionPayload>(&msg.payload);
      if (!p) {
        QLOG_ERROR(kLogTarget, "Invalid payload for EndSession");
        co_return;
      }
      QLOG_INFO(kLogTarget, "Session {} ending", p->session_id);
      if (auto r = co_await sessions.end_session(p->session_id); !r)
        QLOG_ERROR(kLogTarget, "Controller error in end_session: {}", r.error().debug());
      co_return;
    }
    // The switch has no default, so compilers that warn about unhandled enum values can point here
    // when a message type is added.
    case MessageType::JoinRequest:
    case MessageType::JoinResponse:
      QLOG_WARN(kLogTarget, "Unexpected message type in main loop: {}", log_name(msg.type));
      co_return;
  }
}

// The stream ended or failed: the controller's answer decides whether the
// connection task tries again (error) or ends (success).
platform::awaitable<platform::Result<void>> lost(HostController& controller, DisconnectReason reason,
                                                 std::string retry_text) {
  auto again = co_await controller.on_disconnect(std::move(reason));
  // A failing callback counts as a decision not to retry: the error is logged and success
  // returned, which ends the connection task.
  if (!again) {
    QLOG_ERROR(kLogTarget, "Error in on_disconnect callback: {}", again.error().text());
    co_return platform::Result<void>{};
  }
  // The error is the signal to reconnect; `retry_text` is used in this case only.
  if (*again) co_return platform::fail(std::move(retry_text));
  co_return platform::Result<void>{};
}

}  // namespace

// `text` is a reference, so the caller must keep the string alive until this coroutine finishes;
// run_command_loop does so by awaiting it while `item` is in scope.
platform::awaitable<void> handle_text_frame(const std::string& text, HostController& controller,
                                            session::SessionTable& sessions) {
  // The frame is logged through frame_for_log, and a parse error through error_for_log, rather
  // than as raw text; keep new log lines here to the same path.
  QLOG_DEBUG(kLogTarget, "Received text message: {}", frame_for_log(text));
  auto msg = BackendMessage::decode(text);
  if (!msg) {
    QLOG_ERROR(kLogTarget, "Failed to parse message: {}", error_for_log(text, msg.error().text()));
    co_return;
  }
  co_await carry_out(std::move(*msg), controller, sessions);
}

platform::awaitable<platform::Result<void>> run_command_loop(platform::WebSocketConnection& conn,
                                                             platform::CancelSignal shutdown,
                                                             HostController& controller,
                                                             session::SessionTable& sessions) {
  namespace ws = platform::ws;
  for (;;) {
    // The first operation to finish wins and the other is cancelled. Index 0 means shutdown, index
    // 1 holds the received item.
    auto first = co_await (shutdown.wait() || conn.receive());
    if (first.index() == 0) {
      QLOG_INFO(kLogTarget, "Received cancel signal, closing connection");
      // The close is bounded by the connection; its failure changes nothing.
      co_await conn.close();
      // Shutdown leaves without asking on_disconnect, and success means no new attempt.
      co_return platform::Result<void>{};
    }
    auto item = std::get<1>(std::move(first));
    if (auto* err = std::get_if<ws::Error>(&item)) {
      const std::string text = err->message;
      QLOG_ERROR(kLogTarget, "WebSocket error: {}", text);
      auto reason = DisconnectReason::transport_error(text);
      co_return co_await lost(controller, std::move(reason), text);
    }
    if (std::holds_alternative<ws::End>(item)) {
      QLOG_INFO(kLogTarget, "WebSocket stream ended (server close)");
      auto reason = DisconnectReason::server_closed();
      co_return co_await lost(controller, std::move(reason), "Server closed");
    }
    if (auto* text = std::get_if<ws::Text>(&item)) {
      co_await handle_text_frame(text->data, controller, sessions);
    } else if (auto* binary = std::get_if<ws::Binary>(&item)) {
      // Binary frames carry no commands here: the size is logged and the content ignored.
      QLOG_DEBUG(kLogTarget, "Received binary message: {} bytes", binary->data.size());
    } else if (std::holds_alternative<ws::Ping>(item)) {
      QLOG_TRACE(kLogTarget, "Received ping");
    } else if (std::holds_alternative<ws::Pong>(item)) {
      QLOG_TRACE(kLogTarget, "Received pong");
    } else if (std::holds_alternative<ws::Close>(item)) {
      // The loop keeps receiving after a close frame. on_disconnect is asked once a later receive
      // gives the end of the stream or an error, so one closure does not ask it twice.
      QLOG_INFO(kLogTarget, "Received close frame from server - will attempt to reconnect");
    }
  }
}

}  // namespace TarnWickV2::host
