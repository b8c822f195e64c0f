/*
 * Builds the printed form of a SessionError: the kind's name, followed by the quoted text in
 * parentheses when the kind carries one.
 */
#include "session/types.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace TarnWickV2::session {

const char* name_of(SessionError::Kind kind) {
  // Indexed by the enum's value, so the order must match SessionError::Kind: Other is 6, the
  // seventh name.
  static const char* const names[] = {
      "HandshakeError", "InitializationTimeout", "ProcessSpawnError", "IPCError",
      "InvalidSessionId", "NotStarted", "Other", "AlreadyRunning",
      "Denied", "ClientAlreadyConnected", "ClientNotFound", "ClientDisconnectionError",
  };
  return names[static_cast<int>(kind)];
}

bool SessionError::carries_text() const {
  return kind_ != Kind::NotStarted && kind_ != Kind::AlreadyRunning && kind_ != Kind::Denied;
}

std::string SessionError::debug() const {
  if (!carries_text()) return name_of(kind_);
  return fmt::format("{}({})", name_of(kind_), quoted(text_));
}

std::string quoted(std::string_view text) { return platform::text::debug_quote(text); }

}  // namespace TarnWickV2::session
