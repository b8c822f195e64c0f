#include "src/service/status.h"

#include <charconv>

#include "platform/json_text.h"

namespace vexaloft_host_v2_lib::service {

using TarnWickV2::host::lowercase_name;

UnixMillis unix_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<UnixMillis>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

UnixMillis unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

HostState::HostState(std::shared_ptr<platform::Clock> monotonic, WallClock wall)
    : monotonic_(std::move(monotonic)), wall_(std::move(wall)) {}

void HostState::push_event(std::string_view kind, std::string_view message) {
  push_event(kind, std::string(message));
}

void HostState::push_event(std::string_view kind, std::string&& message) {
  events.push_front(ActivityEvent{unix_millis(wall_()), std::string(kind), std::move(message)});
  while (events.size() > kMaxEvents) events.pop_back();
}

namespace {
std::uint64_t uptime_seconds(platform::Clock::time_point started_at, platform::Clock::time_point now) {
  if (now <= started_at) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count());
}
}  // namespace

HostStateSnapshot HostState::snapshot() const { return snapshot_at(monotonic_->now()); }

HostStateSnapshot HostState::snapshot_at(platform::Clock::time_point now) const {
  HostStateSnapshot out;
  out.connection_state = connection_state;
  out.sessions.reserve(sessions.size());
  for (const auto& [id, entry] : sessions) {
    const SessionRecord& s = entry.record;
    SessionSnapshot& ss = out.sessions.emplace_back();
    ss.id = s.id;
    ss.uptime_seconds = uptime_seconds(s.started_at, now);
    ss.connection_state = s.connection_state;
    ss.video_state = s.video_state;
    ss.audio_state = s.audio_state;
    ss.clients.reserve(s.clients.size());
    for (const auto& [cid, c] : s.clients)
      ss.clients.push_back(ClientSnapshot{c, c.connection_state, c.num_gamepads});
  }
  out.pending_clients.reserve(pending_clients.size());
  for (const auto& [id, p] : pending_clients)
    out.pending_clients.push_back(PendingClientSnapshot{p, p.session_id, p.expires_at_ms});
  out.events.assign(events.begin(), events.end());
  return out;
}

namespace {

// Writes the snapshot's JSON straight into one string: no intermediate
// document, so the cost stays linear in the size of the state.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Names come from remote clients: bytes that are not UTF-8 become U+FFFD.
  void text(std::string_view s) { platform::text::append_json_string(out_, s); }
  void optional_text(const std::optional<std::string>& s) {
    if (s) text(*s); else out_ += "null";
  }
  void number(std::uint64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // `"name":` with the separator before it unless it opens the object.
  void key(std::string_view name, bool first = false) {
    if (!first) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void raw(std::string_view s) { out_ += s; }

 private:
  std::string& out_;
};

template <class Items, class F>
void write_array(JsonWriter& w, const Items& items, F&& each) {
  w.raw("[");
  bool first = true;
  for (const auto& item : items) {
    if (!first) w.raw(",");
    first = false;
    each(item);
  }
  w.raw("]");
}

// What a client tells about itself, alike for admitted and pending clients.
template <class Client>
void write_profile(JsonWriter& w, const Client& c) {
  w.key("firstName");
  w.optional_text(c.first_name);
  w.key("lastName");
  w.optional_text(c.last_name);
  w.key("profilePic");
  w.optional_text(c.profile_pic);
}

// A client as a snapshot lists it, or as a record's map holds it.
const ClientSnapshot& client_of(const ClientSnapshot& c) { return c; }
const ClientRecord& client_of(const std::pair<const std::string, ClientRecord>& e) { return e.second; }

// A session's object in two parts around its uptime, which alone depends on
// the moment of the snapshot; the tail reads a SessionRecord or a
// SessionSnapshot.
void write_session_head(JsonWriter& w, std::string_view id) {
  w.raw("{");
  w.key("id", true);
  w.text(id);
  w.key("uptimeSeconds");
}

template <class Session, class Clients>
void write_session_tail(JsonWriter& w, const Session& ss, const Clients& clients) {
  w.key("connectionState");
  w.text(lowercase_name(ss.connection_state));
  w.key("videoState");
  w.text(lowercase_name(ss.video_state));
  w.key("audioState");
  w.text(lowercase_name(ss.audio_state));
  w.key("clients");
  write_array(w, clients, [&](const auto& ci) {
    const auto& c = client_of(ci);
    w.raw("{");
    w.key("id", true);
    w.text(c.id);
    write_profile(w, c);
    w.key("connectionState");
    w.text(lowercase_name(c.connection_state));
    w.key("numGamepads");
    w.number(c.num_gamepads);
    w.raw("}");
  });
  w.raw("}");
}

// The published form reads the same from a snapshot and straight from the
// live state: these views give both the same shape.
struct SnapshotView {
  const HostStateSnapshot& s;
  ConnectionState connection_state() const { return s.connection_state; }
  void write_sessions(JsonWriter& w) const {
    write_array(w, s.sessions, [&](const SessionSnapshot& ss) {
      write_session_head(w, ss.id);
      w.number(ss.uptime_seconds);
      write_session_tail(w, ss, ss.clients);
    });
  }
  std::size_t sessions_bytes() const { return s.sessions.size() * 640; }
  const auto& pending() const { return s.pending_clients; }
  static const PendingClientSnapshot& pending_client(const PendingClientSnapshot& p) { return p; }
  const auto& events() const { return s.events; }
};

// The live state's sessions come with their texts ready, in one block
// (SessionTable).
struct LiveView {
  const HostState& s;
  platform::Clock::time_point now;
  ConnectionState connection_state() const { return s.connection_state; }
  void write_sessions(JsonWriter& w) const {
    const std::string_view block = s.sessions.block();
    std::size_t at = 0;
    bool first = true;
    w.raw("[");
    for (const SessionTable::Slot& slot : s.sessions.slots()) {
      if (!first) w.raw(",");
      first = false;
      w.raw(block.substr(at, slot.uptime_at));
      w.number(uptime_seconds(slot.started_at, now));
      w.raw(block.substr(at + slot.uptime_at, slot.size - slot.uptime_at));
      at += slot.size;
    }
    w.raw("]");
  }
  std::size_t sessions_bytes() const { return s.sessions.text_bytes() + s.sessions.size() * 21; }
  const auto& pending() const { return s.pending_clients; }
  template <class Entry>
  static const PendingClientRecord& pending_client(const Entry& e) { return e.second; }
  const auto& events() const { return s.events; }
};

// Room for most of the text from the counts alone (the live sessions' texts
// are ready, so their bytes are known): a pass over every client to size a
// snapshot exactly costs more (cache misses) than the odd regrowth.
template <class View>
std::size_t estimated_size(const View& v) {
  return 128 + v.sessions_bytes() + v.pending().size() * 220 + v.events().size() * 140;
}

template <class View>
std::string write_status(const View& v) {
  std::string out;
  out.reserve(estimated_size(v));
  JsonWriter w(out);
  w.raw("{");
  w.key("connectionState", true);
  w.text(lowercase_name(v.connection_state()));
  w.key("sessions");
  v.write_sessions(w);
  w.key("pendingClients");
  write_array(w, v.pending(), [&](const auto& pi) {
    const auto& p = v.pending_client(pi);
    w.raw("{");
    w.key("id", true);
    w.text(p.id);
    w.key("sessionId");
    w.text(p.session_id);
    write_profile(w, p);
    w.key("expiresAtMs");
    w.number(p.expires_at_ms);
    w.raw("}");
  });
  w.key("events");
  write_array(w, v.events(), [&](const ActivityEvent& e) {
    w.raw("{");
    w.key("timestampMs", true);
    w.number(e.timestamp_ms);
    w.key("kind");
    w.text(e.kind);
    w.key("message");
    w.text(e.message);
    w.raw("}");
  });
  w.raw("}");
  return out;
}

}  // namespace

std::size_t SessionTable::offset_of(std::size_t slot) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < slot; ++i) at += slots_[i].size;
  return at;
}

void SessionTable::render(Entry& e) {
  std::string text;
  JsonWriter w(text);
  write_session_head(w, e.record.id);
  const std::size_t uptime_at = text.size();
  write_session_tail(w, e.record, e.record.clients);
  Slot& slot = slots_[e.slot];
  // Same size (a count or a state of the same length): written in place.
  block_.replace(offset_of(e.slot), slot.size, text);
  slot = Slot{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(uptime_at), e.record.started_at};
}

void SessionTable::insert_or_assign(SessionRecord record) {
  auto [it, added] = entries_.try_emplace(record.id);
  it->second.record = std::move(record);
  if (added) {
    // A new session takes its place in id order; those after it move up.
    std::size_t slot = 0;
    for (auto i = entries_.begin(); i != it; ++i) ++slot;
    it->second.slot = slot;
    for (auto i = std::next(it); i != entries_.end(); ++i) ++i->second.slot;
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(slot), Slot{});
  }
  render(it->second);
}

bool SessionTable::erase(std::string_view id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  const std::size_t slot = it->second.slot;
  block_.erase(offset_of(slot), slots_[slot].size);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(slot));
  for (auto i = std::next(it); i != entries_.end(); ++i) --i->second.slot;
  entries_.erase(it);
  return true;
}

std::string host_status_json(const HostStateSnapshot& s) { return write_status(SnapshotView{s}); }

std::string host_status_json(const HostState& s) { return write_status(LiveView{s, s.monotonic_clock()->now()}); }

std::string host_status_json_at(const HostState& s, platform::Clock::time_point now) {
  return write_status(LiveView{s, now});
}

// The text is written straight from the state under the read lock: a deep
// copy first would cost more than the writing itself, and readers do not
// hold each other up.
platform::awaitable<void> emit_status_update(std::shared_ptr<AppContext> app) {
  auto state = required_state<SharedHostState>(*app);
  std::string text;
  {
    auto guard = co_await state->read();
    text = host_status_json(*guard);
  }
  // A failed emit is ignored: the next change publishes the whole state again.
  try {
    (void)app->emit_json_text("status-update", text);
  } catch (const std::exception&) {
  }
}

platform::awaitable<std::string> get_host_status(std::shared_ptr<AppContext> app) {
  auto state = required_state<SharedHostState>(*app);
  auto guard = co_await state->read();
  co_return host_status_json(*guard);
}

platform::awaitable<bool> ServiceStatus::is_running() {
  auto guard = co_await slot_.lock();
  co_return *guard != nullptr;
}

platform::awaitable<void> ServiceStatus::set_handle(std::unique_ptr<HostServiceHandle> handle) {
  auto guard = co_await slot_.lock();
  // The old service is stopped (dropped) before the new one takes its place,
  // both under the lock.
  guard->reset();
  if (handle && handle->generation() != 0) generation_ = handle->generation();
  *guard = std::move(handle);
}

platform::awaitable<void> ServiceStatus::clear_handle() {
  auto guard = co_await slot_.lock();
  guard->reset();
}

}  // namespace vexaloft_host_v2_lib::service
