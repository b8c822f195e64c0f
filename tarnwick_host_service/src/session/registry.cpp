/*
 * Maps client ids to a pending reason and a cancel signal behind one async lock. Disconnecting
 * stores the reason first and fires afterwards, so a stream woken by the signal can fetch it with
 * take_reason. Entries leave the map only through remove.
 */
#include "session/registry.h"

#include <vector>

namespace TarnWickV2::session {

using platform::awaitable;

awaitable<std::optional<platform::CancelSignal>> ClientRegistry::add(std::string client_id) {
  auto map = co_await clients_.lock();
  if (map->count(client_id)) co_return std::nullopt;
  platform::CancelSignal signal;
  // The map and the caller get copies of one signal, so firing the stored copy reaches the
  // client's stream.
  map->emplace(std::move(client_id), ClientEntry{std::nullopt, signal});
  co_return signal;
}

awaitable<void> ClientRegistry::remove(std::string client_id) {
  auto map = co_await clients_.lock();
  map->erase(client_id);
}

awaitable<std::optional<std::string>> ClientRegistry::take_reason(std::string client_id) {
  auto map = co_await clients_.lock();
  auto it = map->find(client_id);
  if (it == map->end()) co_return std::nullopt;
  // Empties the stored reason, so a second call gets nullopt unless a new one was set.
  co_return std::exchange(it->second.reason, std::nullopt);
}

awaitable<platform::Result<void, SessionError>> ClientRegistry::disconnect(std::string client_id,
                                                                           std::string reason) {
  platform::CancelSignal signal;
  {
    auto map = co_await clients_.lock();
    auto it = map->find(client_id);
    if (it == map->end()) co_return std::unexpected(SessionError::client_not_found(std::move(client_id)));
    it->second.reason = std::move(reason);
    // Copied out so it can be fired after unlocking, even if the entry is removed meanwhile.
    signal = it->second.cancel;
  }
  signal.fire();
  co_return platform::Result<void, SessionError>{};
}

awaitable<void> ClientRegistry::close_all(std::string reason) {
  std::vector<platform::CancelSignal> signals;
  {
    auto map = co_await clients_.lock();
    for (auto& [id, entry] : *map) {
      entry.reason = reason;
      signals.push_back(entry.cancel);
    }
  }
  for (auto& s : signals) s.fire();
}

awaitable<bool> ClientRegistry::contains(std::string client_id) {
  auto map = co_await clients_.lock();
  co_return map->count(client_id) > 0;
}

}  // namespace TarnWickV2::session
