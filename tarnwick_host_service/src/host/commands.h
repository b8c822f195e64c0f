#pragma once
// The command loop of an established backend connection: read the backend's
// messages one by one and carry out each completely before the next read;
// end on the shutdown signal (closing handshake, then success) or when the
// connection is lost (the controller decides whether to reconnect).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/controller.h"
#include "platform/asio.h"
#include "platform/cancel_signal.h"
#include "platform/result.h"
#include "platform/websocket.h"
#include "session/manager.h"

namespace TarnWickV2::host {

// Success: the connection task is to end. Error: it is to try again.
platform::awaitable<platform::Result<void>> run_command_loop(platform::WebSocketConnection& conn,
                                                             platform::CancelSignal shutdown,
                                                             HostController& controller,
                                                             session::SessionTable& sessions);

// Carries out one text frame of the loop (decoding included).
platform::awaitable<void> handle_text_frame(const std::string& text, HostController& controller,
                                            session::SessionTable& sessions);


}  // namespace TarnWickV2::host
