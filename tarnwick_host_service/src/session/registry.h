#pragma once
// The table of remote clients connected through one run of a session
// program. Disconnecting a client stores the reason its stream will send to
// the session program, then fires the client's cancellation signal (always
// after the lock is released).
//
// Shared by shared_ptr between the IPC handler, each client's stream and the
// disconnect reports. Thread-safe; the lock is never held across a callback.
#include <map>
#include <optional>
#include <string>

#include "platform/async_mutex.h"
#include "platform/cancel_signal.h"
#include "platform/result.h"
#include "session/types.h"

namespace TarnWickV2::session {

class ClientRegistry {
 public:
  struct ClientEntry {
    std::optional<std::string> reason;
    platform::CancelSignal cancel;
  };

  // Registers `client_id` with a new cancellation signal; nullopt when the id
  // is already present (its entry is left unchanged).
  platform::awaitable<std::optional<platform::CancelSignal>> add(std::string client_id);
  // Removes the entry if present; its signal is released, not fired.
  platform::awaitable<void> remove(std::string client_id);
  // Takes the stored reason out (the entry stays); nullopt when absent.
  platform::awaitable<std::optional<std::string>> take_reason(std::string client_id);
  // Stores `reason` and fires the client's signal; ClientNotFound otherwise.
  platform::awaitable<platform::Result<void, SessionError>> disconnect(std::string client_id, std::string reason);
  // Stores `reason` in every entry and fires every signal; entries stay.
  platform::awaitable<void> close_all(std::string reason);

  // Whether `client_id` is in the table (for tests and diagnostics).
  platform::awaitable<bool> contains(std::string client_id);

 private:
  platform::AsyncMutex<std::map<std::string, ClientEntry>> clients_;
};

}  // namespace TarnWickV2::session
