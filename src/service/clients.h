#pragma once
// Joining clients waiting for the local user's decision (`PendingApprovals`)
// and the front-end commands that decide about them or remove an admitted
// client from its session.
//
// Thread safety: every operation may run on any runtime thread; each takes the
// mutex for one map operation and never holds it across a wait.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_mutex.h"
#include "platform/clock.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "src/service/app_context.h"

namespace vexaloft_host_v2_lib::service {

// Carries the user's decision: true = approved.
using DecisionSender = platform::OneshotSender<bool>;
using DecisionReceiver = platform::OneshotReceiver<bool>;

class PendingApprovals {
 public:
  // Identifies one filing, so that a wait removes only the entry it filed and
  // never that of a later arrival with the same client id.
  using Ticket = std::uint64_t;

  // Files `sender` under the client id, replacing (and so closing) a sender
  // already filed there.
  platform::awaitable<Ticket> insert(std::string client_id, DecisionSender sender);
  // Takes out whatever sender is filed under the id. Whoever takes a sender
  // out sends on it or drops it at once, never holding it across a wait.
  platform::awaitable<std::optional<DecisionSender>> remove(std::string client_id);
  // Takes out the entry only if it is still the one filed with `ticket`.
  platform::awaitable<std::optional<DecisionSender>> remove_filed(std::string client_id, Ticket ticket);
  // Sends the decision to the waiting client; "No pending client {}" when none
  // is filed. A decision reaching a wait that has just ended is dropped.
  platform::awaitable<platform::Result<void>> resolve(std::string client_id, bool approved);
  // Drops every filed sender (each waiting client sees a closed channel).
  platform::awaitable<void> clear();

  platform::awaitable<std::size_t> size();

  // The wait of a filed client: the decision if one is sent; false when the
  // channel closes without one; true when `timeout` passes first. It ends by
  // removing its own entry; a decision that took the entry first wins over
  // the time-out.
  platform::awaitable<bool> wait_decision(std::string client_id, Ticket ticket, DecisionReceiver& receiver,
                                          platform::Clock& clock, platform::Clock::duration timeout);

 private:
  struct Entry {
    Ticket ticket;
    DecisionSender sender;
  };
  struct Table {
    Ticket next_ticket = 1;
    std::map<std::string, Entry, std::less<>> entries;
  };
  platform::AsyncMutex<Table> table_;
};

// How long a joining client waits for the user before it is let in.
inline constexpr std::chrono::milliseconds kApprovalTimeout{5000};

// Front-end commands. Errors are the reply texts.
platform::awaitable<platform::Result<void>> accept_client(std::shared_ptr<AppContext> app, std::string client_id);
platform::awaitable<platform::Result<void>> reject_client(std::shared_ptr<AppContext> app, std::string client_id);
platform::awaitable<platform::Result<void>> disconnect_client(std::shared_ptr<AppContext> app,
                                                              std::string session_id, std::string client_id);

}  // namespace vexaloft_host_v2_lib::service
