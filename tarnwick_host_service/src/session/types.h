#pragma once
// Records passed between the parts of the session host: the sessions'
// settings, the message to a running supervisor, the error type with its one
// text form, and the OnDrop guard.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/types.h"

namespace TarnWickV2::session {

// Settings shared by every session of one host service; each supervisor
// gets its own copy.
struct SessionSettings {
  std::string session_bin_path;
  std::vector<std::string> session_bin_args;  // appended after the five fixed arguments
  std::string session_pipe_prefix;            // pipe name = prefix + session id
  std::optional<std::string> session_endpoint_template;
  host::ExecutionMode executor_mode = host::ExecutionMode::Normal;
  bool verify_client = false;
};

// A message to a running supervisor. One kind: disconnect a remote client.
struct SessionAction {
  struct DisconnectClient {
    std::string client_id;
    std::string reason;  // sent to the session program as disconnect_reason
  };
  DisconnectClient disconnect_client;
};

// The error of every operation of the session host.
class SessionError {
 public:
  enum class Kind {
    HandshakeError,
    InitializationTimeout,
    ProcessSpawnError,
    IPCError,
    InvalidSessionId,
    NotStarted,
    Other,
    AlreadyRunning,
    Denied,
    ClientAlreadyConnected,
    ClientNotFound,
    ClientDisconnectionError,
  };

  SessionError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  static SessionError handshake(std::string t) { return {Kind::HandshakeError, std::move(t)}; }
  static SessionError initialization_timeout(std::string t) { return {Kind::InitializationTimeout, std::move(t)}; }
  static SessionError other(std::string t) { return {Kind::Other, std::move(t)}; }
  static SessionError not_started() { return {Kind::NotStarted}; }
  static SessionError already_running() { return {Kind::AlreadyRunning}; }
  static SessionError denied() { return {Kind::Denied}; }
  static SessionError client_not_found(std::string id) { return {Kind::ClientNotFound, std::move(id)}; }

  Kind kind() const { return kind_; }
  // The carried text (empty for the variants that carry none).
  const std::string& text() const { return text_; }
  // Whether this variant carries a text.
  bool carries_text() const;
  // The one printed form: `NotStarted`, or `Other("quoted \"text\"")`.
  std::string debug() const;

  bool operator==(const SessionError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

const char* name_of(SessionError::Kind kind);

// A text as a quoted string: \" \\ \t \r \n \0 escaped, other non-printable
// characters as \u{hex}.
std::string quoted(std::string_view text);

// Runs its action exactly once, when dropped (or when run() is called first).
class OnDrop {
 public:
  OnDrop() = default;
  explicit OnDrop(std::function<void()> action) : action_(std::move(action)) {}
  OnDrop(OnDrop&& o) noexcept : action_(std::exchange(o.action_, nullptr)) {}
  OnDrop& operator=(OnDrop&& o) noexcept {
    if (this != &o) {
      run();
      action_ = std::exchange(o.action_, nullptr);
    }
    return *this;
  }
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  ~OnDrop() { run(); }

  void run() {
    if (auto a = std::exchange(action_, nullptr)) a();
  }
  // Drops the action without running it.
  void dismiss() { action_ = nullptr; }
  bool armed() const { return action_ != nullptr; }

 private:
  std::function<void()> action_;
};

}  // namespace TarnWickV2::session
