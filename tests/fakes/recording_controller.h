/*
 * Plays the host controller for code under test and lets a test thread script, observe and pace
 * it. Each callback first logs itself and looks up a scripted failure under the lock, and only
 * then gives its normal answer. A client decision can instead be parked: the callback stores a
 * sender under the client id and suspends until decide sends through it. The log, the answers and
 * the parked senders share one mutex, and the condition variable wakes the waiting helpers when a
 * call is logged or parked.
 */
#pragma once
// A HostController for tests: records every call in order (name plus its
// arguments as texts), answers from a script, and lets tests wait for calls
// from another thread.
//
//   auto c = std::make_shared<fakes::RecordingController>();
//   c->set_auth_token("tok");                 // or set_auth_token(platform::fail("x"))
//   c->set_client_decision(false);            // every on_client_connect answers false
//   c->hold_client_decisions();               // ... or waits until decide(id, answer)
//   c->set_failure("on_client_state_changed", "boom");
//   ASSERT_TRUE(c->wait_for("on_client_disconnect"));
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/controller.h"
#include "platform/oneshot.h"

namespace fakes {

namespace host = TarnWickV2::host;

inline std::string to_text(host::ConnectionState s) { return std::string(host::capitalised_name(s)); }
inline std::string to_text(host::MediaState s) { return std::string(host::capitalised_name(s)); }

class RecordingController : public host::HostController {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  // --- scripting ---
  void set_auth_token(platform::Result<std::string> token) {
    std::lock_guard l(mu_);
    token_ = std::move(token);
  }
  void set_client_decision(platform::Result<bool> d) {
    std::lock_guard l(mu_);
    decision_ = std::move(d);
  }
  void set_session_start_answer(platform::Result<bool> d) {
    std::lock_guard l(mu_);
    session_start_ = std::move(d);
  }
  void set_reconnect_answer(platform::Result<bool> d) {
    std::lock_guard l(mu_);
    reconnect_ = std::move(d);
  }
  // From now on on_client_connect waits until decide() answers for its client.
  void hold_client_decisions(bool hold = true) {
    std::lock_guard l(mu_);
    // Affects only callbacks that check it later: those already parked still need decide after
    // holding is switched off.
    hold_ = hold;
  }
  // Answers a held on_client_connect; false when none is waiting for `id`.
  bool decide(const std::string& client_id, platform::Result<bool> answer) {
    std::lock_guard l(mu_);
    auto it = pending_.find(client_id);
    if (it == pending_.end()) return false;
    // Moved out first because erasing the entry destroys the sender stored in it. With the entry
    // gone, a second decide for the same id returns false unless a new call has been parked.
    auto s = std::move(it->second);
    pending_.erase(it);
    return s.send(std::move(answer));
  }
  // Makes every later call of `callback` (its name) fail with `text`.
  void set_failure(const std::string& callback, std::string text) {
    std::lock_guard l(mu_);
    failures_[callback] = std::move(text);
  }

  // --- inspection ---
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.name == name) out.push_back(c);
    return out;
  }
  std::size_t count(const std::string& name) const { return calls(name).size(); }
  // Waits (real time, bounded) until `name` was called at least `n` times.
  bool wait_for(const std::string& name, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      // Counts over the whole log, including calls made before the wait began. After one
      // on_session_end has been seen, waiting for the next one needs n = 2.
      std::size_t k = 0;
      for (auto& c : calls_) k += c.name == name;
      return k >= n;
    });
  }
  // Waits until a client decision is held for `client_id`.
  bool wait_pending(const std::string& client_id,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pending_.count(client_id) > 0; });
  }

  // --- HostController ---
  Async<std::string> get_auth_token() override {
    // record takes and releases the mutex itself, so the lock below may only be taken after it has
    // returned.
    if (auto f = record("get_auth_token", {})) co_return platform::fail(*f);
    std::lock_guard l(mu_);
    co_return token_;
  }
  Async<void> on_connection_state_changed(host::ConnectionState s) override {
    co_return done(record("on_connection_state_changed", {to_text(s)}));
  }
  Async<bool> on_disconnect(host::DisconnectReason r) override {
    // Indexed by the numeric value of the reason's kind, so the order here must follow that enum,
    // and a value above 3 would read past the end.
    static const char* const kinds[] = {"ServerClosed", "TransportError", "ConnectionFailed",
                                        "AuthenticationFailed"};
    if (auto f = record("on_disconnect", {kinds[static_cast<int>(r.kind)], r.text}))
      co_return platform::fail(*f);
    std::lock_guard l(mu_);
    co_return reconnect_;
  }
  Async<void> restart_host(std::optional<std::string> reason) override {
    co_return done(record("restart_host", {reason ? *reason : "<none>"}));
  }
  Async<void> update_host() override { co_return done(record("update_host", {})); }
  // The time argument is left unnamed and does not appear in the log; only the session id does.
  Async<bool> on_session_start(std::string session_id, TimePoint) override {
    if (auto f = record("on_session_start", {session_id})) co_return platform::fail(*f);
    std::lock_guard l(mu_);
    co_return session_start_;
  }
  Async<void> on_session_end(std::string session_id) override {
    co_return done(record("on_session_end", {session_id}));
  }
  Async<void> on_session_state_changed(std::string session_id, host::ConnectionState c,
                                       host::MediaState v, host::MediaState a) override {
    co_return done(record("on_session_state_changed", {session_id, to_text(c), to_text(v), to_text(a)}));
  }
  Async<bool> on_client_connect(host::ClientInfo c, std::string session_id) override {
    // Quotes mark a present value: Ann is logged with quotes around it and an empty name as two
    // quotes, so neither can be confused with the bare marker for an absent one.
    auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "<none>"; };
    if (auto f = record("on_client_connect",
                        {c.id, opt(c.first_name), opt(c.last_name), opt(c.profile_pic), session_id}))
      co_return platform::fail(*f);
    // Declared outside the locked scope so the receiver outlives it. The await must run without
    // the mutex, or decide could not lock it to send the answer.
    std::optional<platform::OneshotReceiver<platform::Result<bool>>> rx;
    {
      std::lock_guard l(mu_);
      if (!hold_) co_return decision_;
      auto [s, r] = platform::make_oneshot<platform::Result<bool>>();
      // A second parked call for the same client replaces the first sender, so decide can reach
      // only the newer one.
      pending_.insert_or_assign(c.id, std::move(s));
      rx.emplace(std::move(r));
      // The call was logged before this entry existed, so wait_for on on_client_connect can return
      // too early for decide; wait_pending returns once the entry is there.
      cv_.notify_all();
    }
    auto answer = co_await rx->receive();
    // Two layers: this checks that an answer arrived at all, while the answer itself may still be
    // a failure passed to decide.
    if (!answer) co_return platform::fail("decision channel closed");
    co_return std::move(*answer);
  }
  Async<void> on_client_state_changed(std::string client_id, std::string session_id,
                                      host::ConnectionState s, std::uint32_t gamepads) override {
    co_return done(record("on_client_state_changed",
                          {client_id, session_id, to_text(s), std::to_string(gamepads)}));
  }
  Async<void> on_client_disconnect(std::string client_id, std::string session_id) override {
    co_return done(record("on_client_disconnect", {client_id, session_id}));
  }

 private:
  // Records the call; returns the scripted failure text, if any.
  std::optional<std::string> record(std::string name, std::vector<std::string> args) {
    std::lock_guard l(mu_);
    // Logged even when a failure is scripted, so failing callbacks count in calls and wait_for
    // too.
    calls_.push_back(Call{name, std::move(args)});
    cv_.notify_all();
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  static platform::Result<void> done(const std::optional<std::string>& failure) {
    if (failure) return platform::fail(*failure);
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  // Without scripting, the token call and the three yes-or-no callbacks succeed with these values.
  platform::Result<std::string> token_ = std::string("test-token");
  platform::Result<bool> decision_ = true;
  platform::Result<bool> session_start_ = true;
  platform::Result<bool> reconnect_ = true;
  bool hold_ = false;
  std::map<std::string, platform::OneshotSender<platform::Result<bool>>> pending_;
  std::map<std::string, std::string> failures_;
};

}  // namespace fakes
