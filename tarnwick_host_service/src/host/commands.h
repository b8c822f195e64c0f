#pragma once
// The command loop of an established backend connection: read the backend's
// messages one by one and carry out each completely before the next read;
// end on the shutdown signal (closing handshake, then success) or when the
// connection is lost (the controller decides whether to reconnect).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/controller.h"
#include "host/sync.h"
#include "platform/asio.h"
#include "platform/cancel_signal.h"
#include "platform/result.h"
#include "platform/websocket.h"
#include "session/manager.h"

namespace TarnWickV2::host {

// Most sessions running at once that start_session commands may reach (the
// limit of one sync); a start beyond it is logged and skipped.
inline constexpr std::size_t MAX_RUNNING_SESSIONS = MAX_SESSION_STARTS_PER_SYNC;

// Success: the connection task is to end. Error: it is to try again.
platform::awaitable<platform::Result<void>> run_command_loop(platform::WebSocketConnection& conn,
                                                             platform::CancelSignal shutdown,
                                                             HostController& controller,
                                                             session::SessionTable& sessions);

// Carries out one text frame of the loop (decoding included).
platform::awaitable<void> handle_text_frame(const std::string& text, HostController& controller,
                                            session::SessionTable& sessions);


}  // namespace TarnWickV2::host
