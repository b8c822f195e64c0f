#pragma once
// The session table of one host service: which sessions run on this host,
// starting and ending them, and forwarding client disconnects to them.
#include <expected>
#include <string>
#include <vector>

#include "platform/asio.h"

namespace TarnWickV2::session {

struct SessionError;

// The table's operations as the backend link and the front-end commands use
// them. Every operation is asynchronous, may be called from any task and
// takes the table's lock.
class SessionTable {
 public:
  template <class T>
  using Async = platform::awaitable<std::expected<T, SessionError>>;

  virtual ~SessionTable() = default;

  // Every listed session id, in no particular order. Never fails.
  virtual Async<std::vector<std::string>> list_sessions() = 0;
  // Lists the session and starts its supervisor once the controller allowed
  // it. AlreadyRunning (listed; no callback made), Denied (the controller
  // said no) or Other (the controller failed) leave the table unchanged.
  virtual Async<void> start_session(std::string session_id) = 0;
  // Removes the session and tells its supervisor to stop (does not wait for
  // it), then reports on_session_end. NotStarted when it is not listed.
  virtual Async<void> end_session(std::string session_id) = 0;
  // Queues a disconnect of one remote client for the session's supervisor,
  // waiting while 16 actions are queued. NotStarted (not listed) or
  // Other("Session loop closed before action was delivered").
  virtual Async<void> disconnect_client(std::string session_id, std::string client_id,
                                        std::string reason) = 0;
};

}  // namespace TarnWickV2::session
