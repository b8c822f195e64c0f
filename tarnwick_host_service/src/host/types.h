#pragma once
// Small value types shared by the host service library and the application:
// connection and media states with their text forms, the executor's start
// mode, and the backend's default endpoint. Header-only, no dependencies.
#include <cstdint>
#include <string_view>

namespace TarnWickV2::host {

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

// The backend's default endpoint: a secure WebSocket origin, no path and no
// trailing slash. Fixed when the program is built.
inline constexpr std::string_view kDefaultBackendEndpoint = "wss://backend.quillory.app";

}  // namespace TarnWickV2::host
