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

HostStateSnapshot HostState::snapshot() const { return snapshot_at(monotonic_->now()); }

HostStateSnapshot HostState::snapshot_at(platform::Clock::time_point now) const {
  HostStateSnapshot out;
  out.connection_state = connection_state;
  out.sessions.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    SessionSnapshot& ss = out.sessions.emplace_back();
    ss.id = s.id;
    if (now > s.started_at)
      ss.uptime_seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - s.started_at).count());
    ss.connection_state = s.connection_state;
    ss.video_state = s.video_state;
    ss.audio_state = s.audio_state;
    ss.clients.reserve(s.clients.size());
    for (const auto& [cid, c] : s.clients)
      ss.clients.push_back(ClientSnapshot{c.id, c.first_name, c.last_name, c.profile_pic,
                                          c.connection_state, c.num_gamepads});
  }
  out.pending_clients.reserve(pending_clients.size());
  for (const auto& [id, p] : pending_clients)
    out.pending_clients.push_back(PendingClientSnapshot{p.id, p.session_id, p.first_name, p.last_name,
                                                        p.profile_pic, p.expires_at_ms});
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

// Room for the whole text, so that it is written without regrowing.
std::size_t estimated_size(const HostStateSnapshot& s) {
  std::size_t n = 128;
  auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 4; };
  for (const auto& ss : s.sessions) {
    n += 160 + ss.id.size();
    for (const auto& c : ss.clients)
      n += 140 + c.id.size() + opt(c.first_name) + opt(c.last_name) + opt(c.profile_pic);
  }
  for (const auto& p : s.pending_clients)
    n += 140 + p.id.size() + p.session_id.size() + opt(p.first_name) + opt(p.last_name) + opt(p.profile_pic);
  for (const auto& e : s.events) n += 80 + e.kind.size() + e.message.size();
  return n + n / 8;  // escapes
}

}  // namespace

std::string host_status_json(const HostStateSnapshot& s) {
  std::string out;
  out.reserve(estimated_size(s));
  JsonWriter w(out);
  w.raw("{");
  w.key("connectionState", true);
  w.text(lowercase_name(s.connection_state));
  w.key("sessions");
  write_array(w, s.sessions, [&](const SessionSnapshot& ss) {
    w.raw("{");
    w.key("id", true);
    w.text(ss.id);
    w.key("uptimeSeconds");
    w.number(ss.uptime_seconds);
    w.key("connectionState");
    w.text(lowercase_name(ss.connection_state));
    w.key("videoState");
    w.text(lowercase_name(ss.video_state));
    w.key("audioState");
    w.text(lowercase_name(ss.audio_state));
    w.key("clients");
    write_array(w, ss.clients, [&](const ClientSnapshot& c) {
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
  });
  w.key("pendingClients");
  write_array(w, s.pending_clients, [&](const PendingClientSnapshot& p) {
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
  write_array(w, s.events, [&](const ActivityEvent& e) {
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

platform::awaitable<void> emit_status_update(std::shared_ptr<AppContext> app) {
  auto state = required_state<SharedHostState>(*app);
  HostStateSnapshot snap;
  {
    auto guard = co_await state->read();
    snap = guard->snapshot();
  }
  // A failed emit is ignored: the next change publishes the whole state again.
  try {
    (void)app->emit_json_text("status-update", host_status_json(snap));
  } catch (const std::exception&) {
  }
}

platform::awaitable<std::string> get_host_status(std::shared_ptr<AppContext> app) {
  auto state = required_state<SharedHostState>(*app);
  HostStateSnapshot snap;
  {
    auto guard = co_await state->read();
    snap = guard->snapshot();
  }
  co_return host_status_json(snap);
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
