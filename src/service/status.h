#pragma once
// The application's live picture of the host (`HostState`), its published
// form (`HostStateSnapshot` and its JSON), and the slot that holds the running
// host service (`ServiceStatus`).
//
// Thread safety: `HostState` is not synchronised itself; it lives behind the
// registered `SharedHostState` lock (write lock for edits, read lock for
// snapshots). `ServiceStatus` is safe from any runtime thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async_mutex.h"
#include "platform/async_rw_lock.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "src/service/app_context.h"
#include "tarnwick_host_service/src/host/types.h"

namespace vexaloft_host_v2_lib::service {

using TarnWickV2::host::ClientInfo;
using TarnWickV2::host::ConnectionState;
using TarnWickV2::host::MediaState;

// Milliseconds since the Unix epoch are kept in 64 bits: the system clock's
// own range (64-bit nanoseconds) cannot exceed them.
using UnixMillis = std::uint64_t;

// Milliseconds since the Unix epoch (seconds x 1000 + nanoseconds / 10^6);
// 0 for an instant before the epoch.
UnixMillis unix_millis(std::chrono::system_clock::time_point t);
UnixMillis unix_millis_now();

// The records and snapshots of a client are what it told about itself
// (ClientInfo) and what the application keeps beside it.
struct ClientRecord : ClientInfo {
  std::uint32_t num_gamepads = 0;
  ConnectionState connection_state = ConnectionState::Initializing;
};

struct SessionRecord {
  std::string id;
  platform::Clock::time_point started_at{};
  std::map<std::string, ClientRecord> clients;
  MediaState video_state = MediaState::Stopped;
  MediaState audio_state = MediaState::Stopped;
  ConnectionState connection_state = ConnectionState::Initializing;
};

// The sessions of `HostState` by id. It reads like a map of SessionRecord;
// every edit goes through it, so it keeps each session's published JSON text
// current: a publication then copies one ready text per session instead of
// writing every record and client again, and a change to one session
// re-writes only that one.
class SessionTable {
 public:
  struct Entry {
    SessionRecord record;
    std::size_t slot = 0;  // its place among the published texts (id order)
  };
  using Map = std::map<std::string, Entry, std::less<>>;
  using const_iterator = Map::const_iterator;

  // A session's published object in the block, without its uptime, the one
  // field that depends on the moment of the snapshot, whose number goes at
  // `uptime_at` (after `"uptimeSeconds":`).
  struct Slot {
    std::uint32_t size = 0;
    std::uint32_t uptime_at = 0;
    platform::Clock::time_point started_at{};
  };

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view id) const { return entries_.find(id) != entries_.end(); }
  const SessionRecord* find(std::string_view id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.record;
  }
  // Every session's published text, one after another in id order, kept up
  // to date with each change: a publication reads one block from start to
  // end instead of a text per session scattered over the heap.
  std::string_view block() const { return block_; }
  const std::vector<Slot>& slots() const { return slots_; }
  std::size_t text_bytes() const { return block_.size(); }

  // Files the record under its own id, replacing a session already there.
  void insert_or_assign(SessionRecord record);
  // Runs `edit` on the session's record and writes its text again; false
  // (nothing run) when the table has no such session.
  template <class F>
  bool edit(std::string_view id, F&& edit) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    std::forward<F>(edit)(it->second.record);
    render(it->second);
    return true;
  }
  bool erase(std::string_view id);
  void clear() {
    entries_.clear();
    block_.clear();
    slots_.clear();
  }

 private:
  // Writes the entry's text into its slot of the block.
  void render(Entry& e);
  // Where slot `slot` starts in the block.
  std::size_t offset_of(std::size_t slot) const;

  Map entries_;
  std::string block_;
  std::vector<Slot> slots_;  // in id order, as entries_
};

struct PendingClientRecord : ClientInfo {
  std::string session_id;
  UnixMillis expires_at_ms = 0;
  // The PendingApprovals ticket of the wait that filed this record, so that
  // the wait removes only its own record, never a newer arrival's. Not published.
  std::uint64_t filing = 0;
};

struct ActivityEvent {
  UnixMillis timestamp_ms = 0;
  std::string kind;
  std::string message;
  bool operator==(const ActivityEvent&) const = default;
};

struct ClientSnapshot : ClientInfo {
  ConnectionState connection_state = ConnectionState::Initializing;
  std::uint32_t num_gamepads = 0;
};

struct SessionSnapshot {
  std::string id;
  std::uint64_t uptime_seconds = 0;
  ConnectionState connection_state = ConnectionState::Initializing;
  MediaState video_state = MediaState::Stopped;
  MediaState audio_state = MediaState::Stopped;
  std::vector<ClientSnapshot> clients;
};

struct PendingClientSnapshot : ClientInfo {
  std::string session_id;
  UnixMillis expires_at_ms = 0;
};

struct HostStateSnapshot {
  ConnectionState connection_state = ConnectionState::Disconnected;
  std::vector<SessionSnapshot> sessions;
  std::vector<PendingClientSnapshot> pending_clients;
  std::vector<ActivityEvent> events;
};

class HostState {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kMaxEvents = 50;

  // `monotonic` measures session uptimes, `wall` stamps activity events;
  // both are injectable for tests.
  explicit HostState(std::shared_ptr<platform::Clock> monotonic = platform::steady_clock(),
                     WallClock wall = [] { return std::chrono::system_clock::now(); });

  ConnectionState connection_state = ConnectionState::Disconnected;
  SessionTable sessions;
  std::map<std::string, PendingClientRecord> pending_clients;
  std::deque<ActivityEvent> events;  // newest first, at most kMaxEvents

  // Records an activity event stamped with the wall clock at the front of the
  // log, dropping the oldest beyond kMaxEvents. Callers hold the write lock.
  void push_event(std::string_view kind, std::string_view message);
  void push_event(std::string_view kind, std::string&& message);
  void push_event(std::string_view kind, const char* message) { push_event(kind, std::string_view(message)); }

  // A deep copy for publication; all uptimes are measured against one instant.
  HostStateSnapshot snapshot() const;
  HostStateSnapshot snapshot_at(platform::Clock::time_point now) const;

  const std::shared_ptr<platform::Clock>& monotonic_clock() const { return monotonic_; }

 private:
  std::shared_ptr<platform::Clock> monotonic_;
  WallClock wall_;
};

// The registered form of HostState: one reader-writer lock around it.
using SharedHostState = platform::AsyncRwLock<HostState>;

// Compact JSON text of the snapshot: every key present, in its published
// order, absent optional texts as null. Texts that are not valid UTF-8 (names
// come from remote clients) get U+FFFD in place of each bad byte.
std::string host_status_json(const HostStateSnapshot& s);
// The same text written straight from the live state (callers hold the read
// lock), uptimes measured at `now` or at the state's clock's now: no copy.
std::string host_status_json(const HostState& s);
std::string host_status_json_at(const HostState& s, platform::Clock::time_point now);

// Looks up a registered shared value; a missing one is a set-up fault.
template <class T>
std::shared_ptr<T> required_state(AppContext& app) {
  auto v = app.states().try_state<T>();
  if (!v) throw std::logic_error(std::string("shared state not registered: ") + typeid(T).name());
  return v;
}

// Publishes the current HostState as "status-update" to every window
// (read lock for the snapshot only; a failed emit is ignored).
platform::awaitable<void> emit_status_update(std::shared_ptr<AppContext> app);

// The front-end command: the current snapshot as JSON text.
platform::awaitable<std::string> get_host_status(std::shared_ptr<AppContext> app);

// What the approvals need of a running host service's session table. The
// host service library implements it over its SessionManager.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Queues a disconnect of the client for the session's supervisor. The error
  // text is the debug form of the session host's error ("NotStarted", ...).
  virtual platform::awaitable<platform::Result<void>> disconnect_client(
      std::string session_id, std::string client_id, std::string reason) = 0;
};

// Owner of a running host service. Destroying it stops the service (it only
// sends the shutdown signal; it does not wait for the service's tasks).
class HostServiceHandle {
 public:
  virtual ~HostServiceHandle() = default;
  // A shared reference to the service's session table, usable after the
  // ServiceStatus lock has been released.
  virtual std::shared_ptr<SessionControl> session_control() = 0;
  // The ServiceStatus generation its controller carries (0: none).
  virtual std::uint64_t generation() const { return 0; }
};

// The one slot holding the running host service; registered as a shared handle.
class ServiceStatus {
 public:
  using Slot = platform::AsyncMutex<std::unique_ptr<HostServiceHandle>>;

  platform::awaitable<bool> is_running();
  // Stores `handle`; a handle already held is dropped (stopped) under the lock.
  platform::awaitable<void> set_handle(std::unique_ptr<HostServiceHandle> handle);
  // Drops (stops) a held handle under the lock and leaves the slot empty.
  platform::awaitable<void> clear_handle();

  // The mutex itself, for callers that need the held handle.
  Slot& slot() { return slot_; }

  // Host service generations: each started host service's controller carries
  // the generation it was made in, and only the current one may change
  // HostState, so the late reports of a replaced connection change nothing.
  // Making a new one makes it current; so does storing its handle (of two
  // overlapping starts, the one stored last is the one that runs).
  std::uint64_t next_generation() {
    const auto g = ++counter_;
    generation_ = g;
    return g;
  }
  bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }

 private:
  Slot slot_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace vexaloft_host_v2_lib::service
