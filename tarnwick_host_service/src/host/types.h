#pragma once
// Small value types shared by the host service library and the application:
// connection and media states with their text forms, a client's own account
// of itself (ClientInfo), the executor's start
// mode, and the backend's default endpoint. Header-only, no dependencies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TarnWickV2::host {

// A remote client as it introduces itself (asking to join a session); the
// application's records of clients build on it.
struct ClientInfo {
  std::string id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> profile_pic;
  bool operator==(const ClientInfo&) const = default;
};

enum class ConnectionState : std::int32_t {
  Starting = 0,
  Initializing = 1,
  Connected = 2,
  Reconnecting = 3,
  Disconnected = 4,
  Failed = 5,
  Ended = 6,
};

enum class MediaState : std::int32_t {
  Stopped = 0,
  Running = 1,
};

// How the executor starts a program; travels as the request's 32-bit mode.
enum class ExecutionMode : std::int32_t {
  Normal = 0,
  Privileged = 1,
  System = 2,
};

// Lower-case form, used in the status snapshot and in activity messages.
constexpr std::string_view lowercase_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Starting: return "starting";
    case ConnectionState::Initializing: return "initializing";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Ended: return "ended";
  }
  return "unknown";
}

// Capitalised form, used in log texts.
constexpr std::string_view capitalised_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Starting: return "Starting";
    case ConnectionState::Initializing: return "Initializing";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Ended: return "Ended";
  }
  return "Unknown";
}

constexpr std::string_view lowercase_name(MediaState s) {
  return s == MediaState::Running ? "running" : "stopped";
}

constexpr std::string_view capitalised_name(MediaState s) {
  return s == MediaState::Running ? "Running" : "Stopped";
}

// The backend's default endpoint: a build setting holding the backend's
// secure WebSocket origin ("wss://" and a host, no path, no trailing slash).
// Configure with -DQUILLORY_BACKEND_ENDPOINT=wss://... to build for another
// backend; a value of any other form does not compile.
#ifndef QUILLORY_BACKEND_ENDPOINT
#define QUILLORY_BACKEND_ENDPOINT "wss://backend.quillory.app"
#endif
inline constexpr std::string_view kDefaultBackendEndpoint = QUILLORY_BACKEND_ENDPOINT;

// "wss://" followed by a non-empty host (optionally with a port), and nothing
// that would start a path, query, fragment or user information.
constexpr bool is_secure_websocket_origin(std::string_view s) {
  constexpr std::string_view kScheme = "wss://";
  if (!s.starts_with(kScheme) || s.size() == kScheme.size()) return false;
  return s.find_first_of("/?#@ ", kScheme.size()) == std::string_view::npos;
}
static_assert(is_secure_websocket_origin(kDefaultBackendEndpoint),
              "QUILLORY_BACKEND_ENDPOINT must be a wss:// origin without path or trailing slash");

}  // namespace TarnWickV2::host
