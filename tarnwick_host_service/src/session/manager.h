#pragma once
// The session table of one host service: which sessions run on this host,
// starting and ending them, and forwarding client disconnects to them.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/asio.h"
#include "platform/clock.h"
#include "session/supervisor.h"
#include "session/types.h"

namespace TarnWickV2::session {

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

// What the table keeps of a listed session: enough to reach and stop its
// supervisor. Dropping it fires the session's cancellation signal first.
// Move-only.
class SessionHandle {
 public:
  SessionHandle(std::string id, platform::CancelSignal cancel, ActionSender actions)
      : id_(std::move(id)), cancel_(std::move(cancel)), actions_(std::move(actions)) {}
  SessionHandle(SessionHandle&& o) noexcept
      : id_(std::move(o.id_)), cancel_(std::exchange(o.cancel_, std::nullopt)), actions_(std::move(o.actions_)) {}
  SessionHandle& operator=(SessionHandle&&) = delete;
  SessionHandle(const SessionHandle&) = delete;
  ~SessionHandle() {
    if (cancel_) cancel_->fire();
  }

  const std::string& id() const { return id_; }
  const ActionSender& actions() const { return actions_; }

 private:
  std::string id_;
  std::optional<platform::CancelSignal> cancel_;  // empty once moved from
  ActionSender actions_;
};

// The real table. Shared by shared_ptr between the host service handle and
// its connection task; releasing the last reference drops every handle, which
// stops every session (without on_session_end).
class SessionManager final : public SessionTable {
 public:
  // The task started for each session; run_session_supervisor unless a test
  // puts a stand-in here.
  using SupervisorTask = std::function<platform::awaitable<void>(SupervisorInputs, ActionReceiver)>;

  SessionManager(std::shared_ptr<elevated_executor::client::ExecutorApi> executor,
                 std::shared_ptr<host::HostController> controller, SessionSettings settings,
                 std::shared_ptr<platform::Clock> clock = platform::steady_clock(),
                 SupervisorTask supervisor = run_session_supervisor);

  Async<std::vector<std::string>> list_sessions() override;
  Async<void> start_session(std::string session_id) override;
  Async<void> end_session(std::string session_id) override;
  Async<void> disconnect_client(std::string session_id, std::string client_id,
                                std::string reason) override;

 private:
  std::shared_ptr<elevated_executor::client::ExecutorApi> executor_;
  std::shared_ptr<host::HostController> controller_;
  SessionSettings settings_;
  std::shared_ptr<platform::Clock> clock_;
  SupervisorTask supervisor_;
  platform::AsyncMutex<std::map<std::string, SessionHandle>> sessions_;
};

}  // namespace TarnWickV2::session
