/*
 * Brings the local session table in line with the backend's list of active sessions, fetched by
 * one POST that carries a bearer token. The checks on header, reply, status, body and size limit
 * come before the first change, so a refused reply leaves the table as it was. Then two id sets
 * are compared: ids held only here are ended, ids known only to the backend are started, and one
 * failing id does not stop the rest.
 */
#include "host/sync.h"

#include <fmt/format.h>

#include <unordered_set>

#include "host/join.h"
#include "host/message.h"
#include "host/service_log.h"
#include "platform/log.h"
#include "session/types.h"

namespace TarnWickV2::host {

std::string to_http_base_url(std::string_view endpoint) {
  if (endpoint.starts_with("wss://")) return "https://" + std::string(endpoint.substr(6));
  if (endpoint.starts_with("ws://")) return "http://" + std::string(endpoint.substr(5));
  return std::string(endpoint);
}

platform::awaitable<void> sync_active_sessions(platform::HttpClient& http, std::string endpoint,
                                               std::optional<std::string> http_endpoint, std::string token,
                                               session::SessionTable& sessions, std::chrono::milliseconds timeout) {
  const std::string base = http_endpoint ? *http_endpoint : to_http_base_url(endpoint);
  const std::string url = fmt::format("{}/{}", base, "api/host/active_sessions");
  QLOG_INFO(kLogTarget, "Syncing active sessions from {}", url);

  auto authorization = bearer_header(token);
  if (!authorization) {
    QLOG_WARN(kLogTarget, "Failed to fetch active sessions: {}. Continuing without sync.",
              authorization.error().text());
    co_return;
  }
  platform::HttpHeaders headers;
  headers.emplace_back("Authorization", std::move(*authorization));
  std::string no_body;
  auto reply = co_await http.post(url, std::move(headers), std::move(no_body), timeout);
  if (!reply) {
    QLOG_WARN(kLogTarget, "Failed to fetch active sessions: {}. Continuing without sync.", reply.error().text());
    co_return;
  }
  if (reply->status < 200 || reply->status > 299) {
    QLOG_WARN(kLogTarget, "Active sessions API returned status {}. Continuing without sync.",
              platform::http_status_text(reply->status));
    co_return;
  }
  // The body is a result of its own: a good status can arrive and reading the body still fail.
  const auto& body = reply->body;
  if (!body) {
    QLOG_WARN(kLogTarget, "Failed to parse active sessions response: {}. Continuing without sync.",
              body.error().text());
    co_return;
  }
  auto active = ActiveSessionsResponse::decode(*body);
  if (!active) {
    QLOG_WARN(kLogTarget, "Failed to parse active sessions response: {}. Continuing without sync.",
              active.error().text());
    co_return;
  }

  // Sets drop repeated ids, so an id listed twice counts once against the limit and is started
  // once. An empty list is a valid reply and leads to ending every listed local session.
  std::unordered_set<std::string> remote;
  for (const auto& s : active->data) remote.insert(s.id);
  std::unordered_set<std::string> local;
  if (auto listed = co_await sessions.list_sessions()) local.insert(listed->begin(), listed->end());

  // A reply that would start more sessions than any host runs is refused as
  // a whole: nothing is ended or started on its word.
  std::size_t missing = 0;
  // With remote {a, b, c} and local {b, d}, missing is 2: d is ended, then a and c are started. A
  // count equal to the limit still passes.
  for (const auto& id : remote) missing += local.contains(id) ? 0 : 1;
  if (missing > MAX_SESSION_STARTS_PER_SYNC) {
    QLOG_WARN(kLogTarget, "Active sessions response would start {} sessions, more than {}. Continuing without sync.",
              missing, MAX_SESSION_STARTS_PER_SYNC);
    co_return;
  }

  // Both loops walk the sets taken above, not the live table, so sessions that come or go during
  // the awaits cannot upset the iteration.
  for (const auto& id : local) {
    if (remote.contains(id)) continue;
    QLOG_INFO(kLogTarget, "Sync: ending stale local session {}", id);
    if (auto r = co_await sessions.end_session(id); !r)
      QLOG_WARN(kLogTarget, "Sync: failed to end session {}: {}", id, r.error().debug());
  }
  for (const auto& id : remote) {
    if (local.contains(id)) continue;
    QLOG_INFO(kLogTarget, "Sync: starting missing session {}", id);
    if (auto r = co_await sessions.start_session(id); !r)
      QLOG_WARN(kLogTarget, "Sync: failed to start session {}: {}", id, r.error().debug());
  }

  // The second listing only feeds the summary, so it is skipped when nobody reads it.
  if (platform::log::get(kLogTarget)->should_log(spdlog::level::info)) {
    auto after = co_await sessions.list_sessions();
    QLOG_INFO(kLogTarget, "Session sync complete. Remote: {}, Local (after sync): {}", remote.size(),
              after ? after->size() : 0);
  }
}

platform::awaitable<void> sync_active_sessions(platform::HttpClient& http, std::string endpoint,
                                               std::optional<std::string> http_endpoint, std::string token,
                                               session::SessionTable& sessions) {
  return sync_active_sessions(http, std::move(endpoint), std::move(http_endpoint), std::move(token), sessions,
                              std::chrono::duration_cast<std::chrono::milliseconds>(ACTIVE_SESSIONS_TIMEOUT));
}

}  // namespace TarnWickV2::host
