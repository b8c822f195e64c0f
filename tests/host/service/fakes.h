/*
 * These fakes replace the network and the session table, so the host's coroutines run on a real
 * runtime with scripted input. A connect call takes the next outcome from FakeConnector and wraps
 * its FakeWs, which then plays its steps to the receiving task. FakeHttp repeats one answer until
 * it is replaced, and FakeSessions works on a real set of running ids. The tests read the recorded
 * calls from their own thread while runtime threads may be adding to them, which is why each fake
 * has a mutex.
 */
#pragma once
// Fakes for the backend link's seams: a scripted WebSocket connection and
// connector, a scripted HTTP client and a recording session table.
#include <chrono>
#include <deque>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cancel_signal.h"
#include "platform/clock.h"
#include "platform/https.h"
#include "platform/runtime.h"
#include "platform/websocket.h"
#include "session/manager.h"
#include "session/types.h"

namespace host_test {

namespace host = TarnWickV2::host;
namespace session = TarnWickV2::session;
using namespace std::chrono_literals;

// Runs `task` on `rt` and hands its result to the test thread.
template <class T>
std::future<T> run_on(platform::Runtime& rt, platform::awaitable<T> task) {
  // The coroutine starts without waiting for get(). An exception leaving it is stored in the
  // future and rethrown there, so it surfaces in the test thread.
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
}

namespace ws = platform::ws;
using Item = platform::WebSocketItem;
inline Item text(std::string s) { return ws::Text{std::move(s)}; }
inline Item stream_end() { return ws::End{}; }
inline Item ws_error(std::string s) { return ws::Error{std::move(s)}; }

// A connection that yields its script, each item after its delay on the
// clock, and then waits (cancellably) forever.
class FakeWs final : public platform::WebSocketConnection {
 public:
  // The delay defaults to zero, so a step written as just an item is delivered without touching
  // the clock.
  struct Step {
    Item item;
    platform::Clock::duration delay{};
  };
  FakeWs(std::shared_ptr<platform::Clock> clock, std::vector<Step> script)
      : clock_(std::move(clock)), script_(script.begin(), script.end()) {}

  platform::awaitable<platform::Result<void>> send_text(std::string t) override {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(t));
    co_return send_result_;
  }
  platform::awaitable<Item> receive() override {
    std::optional<Step> step;
    {
      // The lock ends with this block, before any co_await: a suspended coroutine may resume on
      // another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard l(mu_);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    // An exhausted script means a quiet connection, not a closed one. A script that should end
    // needs stream_end() as its last step.
    if (!step) {
      co_await never_.wait();  // until cancelled
      co_return ws_error("unreachable");
    }
    // The step has already left the script here, so a receive cancelled during the delay loses its
    // item and the next call goes on with the following step.
    if (step->delay.count() > 0) co_await clock_->sleep_for(step->delay);
    co_return std::move(step->item);
  }
  platform::awaitable<platform::Result<void>> close() override {
    std::lock_guard l(mu_);
    // Closing is only counted: it neither clears the script nor wakes a pending receive.
    ++closes_;
    co_return platform::Result<void>{};
  }

  std::vector<std::string> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  int closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }
  // The failure lasts for all later sends; their texts are still recorded in sent().
  void fail_sends(std::string text) { send_result_ = platform::fail(std::move(text)); }

 private:
  std::shared_ptr<platform::Clock> clock_;
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<std::string> sent_;
  int closes_ = 0;
  platform::Result<void> send_result_;
  platform::CancelSignal never_;
};

// Hands out one scripted connection (or failure) per connect call; once the
// scripts run out, every connect fails with "refused".
class FakeConnector final : public platform::WebSocketConnector {
 public:
  using Outcome = std::variant<std::shared_ptr<FakeWs>, std::string>;
  void push(Outcome o) {
    std::lock_guard l(mu_);
    outcomes_.push_back(std::move(o));
  }
  platform::awaitable<platform::Result<std::unique_ptr<platform::WebSocketConnection>>> connect(
      std::string url, platform::HttpHeaders headers) override {
    // Stays in place when no outcome is queued. After push(a connection) and push("x"), the first
    // connect succeeds, the second fails with "x" and the third with "refused"; all three are
    // recorded.
    Outcome o = std::string("refused");
    {
      std::lock_guard l(mu_);
      calls_.push_back({url, headers});
      if (!outcomes_.empty()) {
        o = std::move(outcomes_.front());
        outcomes_.pop_front();
      }
    }
    if (auto* err = std::get_if<std::string>(&o)) co_return platform::fail(*err);
    co_return std::make_unique<Forward>(std::get<0>(o));
  }
  std::vector<std::pair<std::string, platform::HttpHeaders>> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  // The task owns its connection; the test keeps the fake to inspect it.
  struct Forward final : platform::WebSocketConnection {
    explicit Forward(std::shared_ptr<FakeWs> w) : w(std::move(w)) {}
    platform::awaitable<platform::Result<void>> send_text(std::string t) override { return w->send_text(std::move(t)); }
    platform::awaitable<Item> receive() override { return w->receive(); }
    platform::awaitable<platform::Result<void>> close() override { return w->close(); }
    // Shared with the test, so the fake outlives the task's wrapper. Destroying the wrapper does
    // not call close(), so closes() counts explicit closes only.
    std::shared_ptr<FakeWs> w;
  };
  mutable std::mutex mu_;
  std::deque<Outcome> outcomes_;
  std::vector<std::pair<std::string, platform::HttpHeaders>> calls_;
};

// Answers every POST from a script: an error, or a status with a body (or
// a body error).
class FakeHttp final : public platform::HttpClient {
 public:
  // An error in status fails the whole post. An error in body still yields a response with its
  // status, as when the headers arrive but reading the body fails.
  struct Answer {
    platform::Result<int> status = 200;
    platform::Result<std::string> body = std::string(R"({"count":0,"data":[]})");
  };
  void set(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  platform::awaitable<platform::Result<platform::HttpResponse>> post(std::string url, platform::HttpHeaders headers,
                                                                     std::string body,
                                                                     std::chrono::milliseconds timeout) override {
    Answer a;
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is looked at, so failed posts count too. The timeout is only
      // noted, never waited for.
      calls_.push_back({url, headers, body, timeout});
      a = answer_;
    }
    if (!a.status) co_return std::unexpected(a.status.error());
    co_return platform::HttpResponse{*a.status, {}, a.body};
  }
  struct Call {
    std::string url;
    platform::HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout;
  };
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<Call> calls_;
};

// A session table that records every call ("list", "start s1", "end s1")
// and answers from a script.
class FakeSessions : public session::SessionTable {
 public:
  explicit FakeSessions(std::set<std::string> running = {}) : running_(std::move(running)) {}
  // Holds for each later start of this id and is checked before the running set, so the id is not
  // added.
  void fail_start(const std::string& id, session::SessionError e) {
    std::lock_guard l(mu_);
    start_errors_.insert_or_assign(id, std::move(e));
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::set<std::string> running() const {
    std::lock_guard l(mu_);
    return running_;
  }

  Async<std::vector<std::string>> list_sessions() override {
    std::lock_guard l(mu_);
    calls_.push_back("list");
    // The set gives the ids in string order, so s10 comes before s2.
    co_return std::vector<std::string>(running_.begin(), running_.end());
  }
  Async<void> start_session(std::string id) override {
    std::lock_guard l(mu_);
    calls_.push_back("start " + id);
    if (auto it = start_errors_.find(id); it != start_errors_.end()) co_return std::unexpected(it->second);
    // insert reports false for an id already in the set, so a second start fails and leaves the
    // table as it was.
    if (!running_.insert(id).second) co_return std::unexpected(session::SessionError::already_running());
    co_return std::expected<void, session::SessionError>{};
  }
  Async<void> end_session(std::string id) override {
    std::lock_guard l(mu_);
    calls_.push_back("end " + id);
    // Nothing erased means the id was not running. After a successful end the same id can be
    // started again.
    if (running_.erase(id) == 0) co_return std::unexpected(session::SessionError::not_started());
    co_return std::expected<void, session::SessionError>{};
  }
  Async<void> disconnect_client(std::string, std::string, std::string) override {
    co_return std::expected<void, session::SessionError>{};
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> running_;
  std::map<std::string, session::SessionError> start_errors_;
  // One list for the three recording methods, so tests can check the order between them, such as a
  // list before a start.
  std::vector<std::string> calls_;
};

}  // namespace host_test
