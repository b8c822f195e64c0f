#include "src/service/status.h"

namespace vexaloft_host_v2_lib::service {

using json = nlohmann::ordered_json;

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
    SessionSnapshot ss;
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
    out.sessions.push_back(std::move(ss));
  }
  out.pending_clients.reserve(pending_clients.size());
  for (const auto& [id, p] : pending_clients)
    out.pending_clients.push_back(PendingClientSnapshot{p.id, p.session_id, p.first_name, p.last_name,
                                                        p.profile_pic, p.expires_at_ms});
  out.events.assign(events.begin(), events.end());
  return out;
}

namespace {

json optional_text(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

std::string lower(ConnectionState s) { return std::string(TarnWickV2::host::lowercase_name(s)); }
std::string lower(MediaState s) { return std::string(TarnWickV2::host::lowercase_name(s)); }

}  // namespace

json to_json(const HostStateSnapshot& s) {
  json sessions = json::array();
  for (const auto& ss : s.sessions) {
    json clients = json::array();
    for (const auto& c : ss.clients) {
      json jc = json::object();
      jc["id"] = c.id;
      jc["firstName"] = optional_text(c.first_name);
      jc["lastName"] = optional_text(c.last_name);
      jc["profilePic"] = optional_text(c.profile_pic);
      jc["connectionState"] = lower(c.connection_state);
      jc["numGamepads"] = c.num_gamepads;
      clients.push_back(std::move(jc));
    }
    json js = json::object();
    js["id"] = ss.id;
    js["uptimeSeconds"] = ss.uptime_seconds;
    js["connectionState"] = lower(ss.connection_state);
    js["videoState"] = lower(ss.video_state);
    js["audioState"] = lower(ss.audio_state);
    js["clients"] = std::move(clients);
    sessions.push_back(std::move(js));
  }
  json pending = json::array();
  for (const auto& p : s.pending_clients) {
    json jp = json::object();
    jp["id"] = p.id;
    jp["sessionId"] = p.session_id;
    jp["firstName"] = optional_text(p.first_name);
    jp["lastName"] = optional_text(p.last_name);
    jp["profilePic"] = optional_text(p.profile_pic);
    jp["expiresAtMs"] = p.expires_at_ms;
    pending.push_back(std::move(jp));
  }
  json events = json::array();
  for (const auto& e : s.events) {
    json je = json::object();
    je["timestampMs"] = e.timestamp_ms;
    je["kind"] = e.kind;
    je["message"] = e.message;
    events.push_back(std::move(je));
  }
  json out = json::object();
  out["connectionState"] = lower(s.connection_state);
  out["sessions"] = std::move(sessions);
  out["pendingClients"] = std::move(pending);
  out["events"] = std::move(events);
  return out;
}

std::string host_status_json(const HostStateSnapshot& s) {
  return to_json(s).dump(-1, ' ', false, json::error_handler_t::replace);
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
  *guard = std::move(handle);
}

platform::awaitable<void> ServiceStatus::clear_handle() {
  auto guard = co_await slot_.lock();
  guard->reset();
}

}  // namespace vexaloft_host_v2_lib::service
