#include "src/service/clients.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "src/service/status.h"

namespace vexaloft_host_v2_lib::service {

using namespace boost::asio::experimental::awaitable_operators;

platform::awaitable<PendingApprovals::Ticket> PendingApprovals::insert(std::string client_id,
                                                                       DecisionSender sender) {
  std::optional<DecisionSender> replaced;
  Ticket ticket = 0;
  {
    auto t = co_await table_.lock();
    ticket = t->next_ticket++;
    auto it = t->entries.find(client_id);
    if (it != t->entries.end()) {
      replaced = std::move(it->second.sender);
      it->second = Entry{ticket, std::move(sender)};
    } else {
      t->entries.emplace(std::move(client_id), Entry{ticket, std::move(sender)});
    }
  }
  co_return ticket;  // `replaced` closes the earlier wait's channel here
}

platform::awaitable<std::optional<DecisionSender>> PendingApprovals::remove(std::string client_id) {
  auto t = co_await table_.lock();
  auto node = t->entries.extract(client_id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped().sender);
}

platform::awaitable<std::optional<DecisionSender>> PendingApprovals::remove_filed(std::string client_id,
                                                                                  Ticket ticket) {
  auto t = co_await table_.lock();
  auto it = t->entries.find(client_id);
  if (it == t->entries.end() || it->second.ticket != ticket) co_return std::nullopt;
  auto sender = std::move(it->second.sender);
  t->entries.erase(it);
  co_return std::optional<DecisionSender>(std::move(sender));
}

platform::awaitable<platform::Result<void>> PendingApprovals::resolve(std::string client_id, bool approved) {
  auto sender = co_await remove(client_id);
  if (!sender) co_return platform::fail(fmt::format("No pending client {}", platform::text::short_prefix(client_id)));
  // A receiver that is already gone loses the value silently.
  (void)sender->send(approved);
  co_return platform::Result<void>{};
}

platform::awaitable<void> PendingApprovals::clear() {
  std::map<std::string, Entry, std::less<>> dropped;
  {
    auto t = co_await table_.lock();
    dropped.swap(t->entries);
  }
}

platform::awaitable<std::size_t> PendingApprovals::size() {
  auto t = co_await table_.lock();
  co_return t->entries.size();
}

platform::awaitable<bool> PendingApprovals::wait_decision(std::string client_id, Ticket ticket,
                                                          DecisionReceiver& receiver, platform::Clock& clock,
                                                          platform::Clock::duration timeout) {
  // The time-out usually loses: it gives up without an exception.
  auto outcome = co_await (receiver.receive() || clock.elapse(timeout));
  if (outcome.index() == 0) {
    // Decided, or closed (dropped by a disconnect, a stop or a newer arrival).
    // Our entry may still be filed only if nobody took it; tidy it away
    // without touching a newer arrival's entry.
    (void)co_await remove_filed(client_id, ticket);
    co_return std::get<0>(outcome).value_or(false);
  }
  // Time-out. If our entry is still filed, nobody has decided: approve.
  if (auto mine = co_await remove_filed(client_id, ticket)) co_return true;
  // Someone took the entry before us and is sending or dropping it right now:
  // their outcome wins over the time-out.
  auto late = co_await receiver.receive();
  co_return late.value_or(false);
}

platform::awaitable<platform::Result<void>> accept_client(std::shared_ptr<AppContext> app, std::string client_id) {
  auto approvals = required_state<PendingApprovals>(*app);
  co_return co_await approvals->resolve(std::move(client_id), true);
}

platform::awaitable<platform::Result<void>> reject_client(std::shared_ptr<AppContext> app, std::string client_id) {
  auto approvals = required_state<PendingApprovals>(*app);
  co_return co_await approvals->resolve(std::move(client_id), false);
}

platform::awaitable<platform::Result<void>> disconnect_client(std::shared_ptr<AppContext> app,
                                                              std::string session_id, std::string client_id) {
  auto status = required_state<ServiceStatus>(*app);
  std::shared_ptr<SessionControl> sessions;
  {
    auto slot = co_await status->slot().lock();
    if (!*slot) co_return platform::fail("Service not running");
    sessions = (*slot)->session_control();
  }
  // The ServiceStatus lock is released: the wait for room in the session's
  // queue must not block starts and stops.
  co_return co_await sessions->disconnect_client(std::move(session_id), std::move(client_id),
                                                  "Disconnected by host");
}

}  // namespace vexaloft_host_v2_lib::service
