/*
 * Keeps a map from session id to handle behind one async lock, with a supervisor task running
 * beside each listed session. Starting a session asks the controller first, then gives the
 * supervisor the receiving end of an action channel and a copy of the cancel signal, while the
 * map's handle keeps the sending end and its own copy. Ending one erases that handle, and later
 * actions reach the supervisor only through the channel.
 */
#include "session/manager.h"

#include "platform/runtime.h"

namespace TarnWickV2::session {

namespace {
constexpr const char* kTarget = "TarnWickV2::session";
}

SessionManager::SessionManager(std::shared_ptr<elevated_executor::client::ExecutorApi> executor,
                               std::shared_ptr<host::HostController> controller, SessionSettings settings,
                               std::shared_ptr<platform::Clock> clock, SupervisorTask supervisor)
    : executor_(std::move(executor)),
      controller_(std::move(controller)),
      settings_(std::move(settings)),
      clock_(std::move(clock)),
      supervisor_(std::move(supervisor)) {}

SessionTable::Async<std::vector<std::string>> SessionManager::list_sessions() {
  auto table = co_await sessions_.lock();
  std::vector<std::string> ids;
  // The ids are copied under the lock, so the caller gets a snapshot that may be out of date once
  // the lock is released.
  ids.reserve(table->size());
  for (const auto& [id, handle] : *table) ids.push_back(id);
  co_return ids;
}

SessionTable::Async<void> SessionManager::start_session(std::string session_id) {
  // Held across the callback and the spawn, so starts and ends are serialised.
  auto table = co_await sessions_.lock();
  if (table->contains(session_id)) co_return std::unexpected(SessionError::already_running());

  const auto started_at = clock_->now();
  auto allowed = co_await controller_->on_session_start(session_id, started_at);
  // Two separate outcomes: no value means the callback itself failed, while a false value means it
  // ran and refused. The failure test comes first because *allowed needs a value.
  if (!allowed) co_return std::unexpected(SessionError::other("Failed to start session: " + allowed.error().text()));
  if (!*allowed) co_return std::unexpected(SessionError::denied());

  platform::CancelSignal cancel;
  auto [sender, receiver] = platform::make_bounded_channel<SessionAction>(kActionQueueCapacity);
  SupervisorInputs inputs{executor_, controller_, session_id, settings_, cancel, clock_};
  auto ex = co_await platform::asio::this_coro::executor;
  platform::spawn(ex, supervisor_(std::move(inputs), std::move(receiver)), kTarget, "session supervisor");
  // The temporary handle is moved into the map, which empties its own cancel_. Without that, its
  // destructor would fire the signal and stop the session just started.
  table->emplace(session_id, SessionHandle(session_id, cancel, std::move(sender)));
  co_return std::expected<void, SessionError>{};
}

SessionTable::Async<void> SessionManager::end_session(std::string session_id) {
  auto table = co_await sessions_.lock();
  auto it = table->find(session_id);
  if (it == table->end()) co_return std::unexpected(SessionError::not_started());
  table->erase(it);  // fires the session's signal; the supervisor winds down on its own
  (void)co_await controller_->on_session_end(session_id);
  co_return std::expected<void, SessionError>{};
}

SessionTable::Async<void> SessionManager::disconnect_client(std::string session_id, std::string client_id,
                                                            std::string reason) {
  // Declared outside the block and copied from the handle inside it, so the lock is released
  // before the send, which may wait on a full queue without blocking the other table operations.
  std::optional<ActionSender> sender;
  {
    auto table = co_await sessions_.lock();
    auto it = table->find(session_id);
    if (it == table->end()) co_return std::unexpected(SessionError::not_started());
    sender.emplace(it->second.actions());
  }
  SessionAction action{SessionAction::DisconnectClient{std::move(client_id), std::move(reason)}};
  // The session may end between the lookup and this send, which then fails. Success means the
  // action was queued, not that the client is gone.
  if (!co_await sender->send(std::move(action)))
    co_return std::unexpected(SessionError::other("Session loop closed before action was delivered"));
  co_return std::expected<void, SessionError>{};
}

}  // namespace TarnWickV2::session
