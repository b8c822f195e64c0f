#pragma once
// The session sync: after every completed join, ask the backend which
// sessions are active and bring the local session table in line (stale local
// sessions ended first, missing ones started). Best effort: every failure is
// logged with "Continuing without sync." and changes nothing.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio.h"
#include "platform/https.h"
#include "session/manager.h"

namespace TarnWickV2::host {

inline constexpr std::chrono::seconds ACTIVE_SESSIONS_TIMEOUT{10};
// Most sessions one sync may start; a reply asking for more changes nothing.
inline constexpr std::size_t MAX_SESSION_STARTS_PER_SYNC = 64;

// The HTTP base of a WebSocket endpoint: "wss://" becomes "https://", "ws://"
// becomes "http://" (lower-case prefixes only); anything else is unchanged.
std::string to_http_base_url(std::string_view endpoint);

// Never fails; see the file comment. `timeout` bounds the whole request,
// body included.
platform::awaitable<void> sync_active_sessions(
    platform::HttpClient& http, std::string endpoint, std::optional<std::string> http_endpoint, std::string token,
    session::SessionTable& sessions, std::chrono::milliseconds timeout);
// As above, bounded by ACTIVE_SESSIONS_TIMEOUT.
platform::awaitable<void> sync_active_sessions(platform::HttpClient& http, std::string endpoint,
                                               std::optional<std::string> http_endpoint, std::string token,
                                               session::SessionTable& sessions);

}  // namespace TarnWickV2::host
