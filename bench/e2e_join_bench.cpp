// End to end: a remote client joining a session of the running host service,
// with the fake backend (TLS), the fake executor and the fake session program
// as real processes, against a bare gRPC echo over the same kind of Unix
// socket in the same run.
//
// Per round the session program opens ClientConnection with a new client's
// ClientConnectionInfo; the host shows the client waiting ("status-update"),
// the bench accepts it with accept_client, and "Connection approved" reaches
// the session program; then the client leaves, and the next round starts
// once the host has shown it gone (every snapshot is the same size).
//
// The host's share, per round, from CLOCK_MONOTONIC readings taken in two
// processes (std::chrono::steady_clock here, time.monotonic_ns() in the
// session program):
//   (a) pending:  from the moment the session program hands the
//       ClientConnectionInfo to its gRPC library to the moment the host hands
//       the "status-update" showing the client waiting to the application's
//       emitter. Covers the new stream and the message on the wire, the
//       session host's decoding and checks, and on_client_connect up to its
//       first publication (snapshot and JSON included).
//   (b) approved: from the call of accept_client on the host's runtime to the
//       moment the session program's gRPC library hands it the answer. Covers
//       the decision, the waiting on_client_connect waking, its second
//       publication, and the answer encoded and on the wire; less the time
//       the bench's recording emitter spends taking that publication in
//       (parsing it), which a real window would spend differently.
//   (c) decided: from the call of accept_client to the moment the host
//       hands the "status-update" showing the client joined to the emitter:
//       the host-only part of (b), with no session program in it.
// The command file's polling, the event file and the bench's own waits lie
// outside all three. The yardstick is the bare echo driven by gRPC's
// asynchronous API (support::AsyncClient, times noted on its completion-queue
// thread): (a) against an echo on a new call (start -> reply), (b) and (c)
// against an echo on a stream kept open (write -> reply). The same echo as
// the blocking client drives it is shown on second lines. Goals: (c) within
// 2x of the open-stream echo; (a) and (b), which carry a Python gRPC stack
// for one end of one hop, within 3x of theirs.
//
//   e2e_join_bench [rounds=1000] [warmup=100]
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/grpc_echo.h"
#include "tests/support/peers.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "tests/e2e/joining_world.h"
#include "tests/fakes/fake_app.h"

namespace {

namespace svc = vexaloft_host_v2_lib::service;
using Clock = std::chrono::steady_clock;
using fakes::FakeApp;
using namespace std::chrono_literals;

constexpr const char* kSession = "6f1c7f2e-7d2a-4a53-9a0c-1d2e3f405060";

template <class T>
T run(platform::Runtime& rt, platform::awaitable<T> task) {
  auto f = platform::asio::co_spawn(rt.executor(), std::move(task), platform::asio::use_future);
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("a host task did not finish");
  return f.get();
}

Clock::time_point from_ns(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

bool status_shows(const FakeApp::Shown& s, const std::function<bool(const nlohmann::json&)>& pred) {
  return s.name == "status-update" && pred(s.payload);
}
bool pending(const nlohmann::json& snap, const std::string& id) {
  for (auto& p : snap["pendingClients"])
    if (p["id"] == id) return true;
  return false;
}

struct Round {
  double pending_us = 0, approved_us = 0;
  double decided_us = 0;  // accept_client -> the decision shown: inside the host only
  double echo_call_us = 0, echo_reply_us = 0;                  // asynchronous client
  double blocking_call_us = 0, blocking_reply_us = 0;          // blocking client, new call
};

class Bench {
 public:
  Bench() {
    world_.prepare(*app_);
    app_->settings["executor"] = fakes::default_settings_executor();
    app_->settings["session"] = fakes::default_settings_session();
    // No clock registered: the manager waits on the real steady clock, as in
    // the application.
    if (!svc::setup_service_state(*app_)) throw std::runtime_error("set-up failed");
  }
  ~Bench() {
    // Teardown complaints (a lost backend, a closed session) are expected.
    platform::log::set_filter("off");
    run(rt_, svc::stop_service(app_));
    world_.backend.reset();
  }

  // Starts the host service, lets it join and start the session, and waits
  // until the session program has identified itself.
  void start() {
    auto started = run(rt_, svc::start_service(app_));
    if (!started || !*started) throw std::runtime_error("start_service failed");
    if (!app_->wait_for("service_running", 1, 30s)) throw std::runtime_error("no join with the backend");
    world_.start_session(kSession);
    if (world_.session_event("init").is_null()) throw std::runtime_error("the session program never identified itself");
    const auto listed = app_->wait_shown(
        [](auto& s) { return status_shows(s, [](auto& j) { return j["sessions"].size() == 1; }); }, 30s);
    if (!listed) throw std::runtime_error("the session was never shown");
  }

  std::optional<Round> round(const std::string& id, support::AsyncClient& client, support::AsyncEchoStream& open,
                             const std::shared_ptr<grpc::Channel>& echo, const std::string& echo_payload) {
    // Each round reads only its own events (the program appends).
    app_->clear_shown();
    std::ofstream(world_.events(), std::ios::trunc).flush();
    world_.tell_session({{"op", "client"}, {"id", id}, {"first_name", "Ada"}, {"last_name", "Lovelace"}});
    const auto shown = app_->wait_shown([&](auto& s) { return status_shows(s, [&](auto& j) { return pending(j, id); }); });
    if (!shown) return fail(id, "never shown waiting");

    Clock::time_point accepted_at;
    auto accept = [](std::shared_ptr<FakeApp> app, std::string id,
                     Clock::time_point* at) -> platform::awaitable<platform::Result<void>> {
      *at = Clock::now();
      co_return co_await svc::accept_client(std::move(app), std::move(id));
    };
    if (!run(rt_, accept(app_, id, &accepted_at))) return fail(id, "accept_client failed");
    const auto approval = world_.session_event("approval", [&](auto& e) { return e["client"] == id; }, 500us);
    if (approval.is_null() || approval["message"] != "Connection approved") return fail(id, "not approved");

    const auto joined = "Client " + id + " joined session " + kSession;
    const auto decided = app_->wait_shown([&](auto& s) {
      return status_shows(s, [&](auto& j) { return !j["events"].empty() && j["events"][0]["message"] == joined; });
    });
    if (!decided) return fail(id, "never shown joined");

    Round r;
    r.pending_us = support::micros(shown->at - from_ns(approval["sent_ns"].get<std::int64_t>()));
    // The recorder's own parsing of the decision's snapshot is not the host's.
    r.approved_us = support::micros(from_ns(approval["received_ns"].get<std::int64_t>()) - accepted_at -
                       (decided->done - decided->at));
    r.decided_us = support::micros(decided->at - accepted_at);

    // The client leaves; the next round starts once the host shows it gone.
    const auto left = "Client " + id + " left session " + kSession;
    world_.tell_session({{"op", "client_close"}, {"id", id}});
    if (!app_->wait_shown([&](auto& s) {
          return status_shows(s, [&](auto& j) { return !j["events"].empty() && j["events"][0]["message"] == left; });
        }))
      return fail(id, "never shown gone");

    // The echoes in the same round, with the host idle.
    const auto e = support::timed_async_call(client, echo, support::EchoServer::kMethod, echo_payload, echo_payload);
    const auto o = open.round(echo_payload);
    const auto b = support::echo_round(echo, echo_payload);
    if (!e || !o || !b) return fail(id, "echo failed");
    r.echo_call_us = *e;
    r.echo_reply_us = *o;
    r.blocking_call_us = b->call_us;
    r.blocking_reply_us = b->reply_us;
    return r;
  }

 private:
  static std::optional<Round> fail(const std::string& id, const char* what) {
    std::fprintf(stderr, "client %s: %s\n", id.c_str(), what);
    return std::nullopt;
  }

  platform::Runtime rt_;  // last to go: the host's tasks run on it (one thread per core)
  manager_test::JoiningWorld world_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

support::Stats stats(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> v;
  for (auto& r : rounds) v.push_back(r.*field);
  return support::stats(std::move(v));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
  // A log line per join would dominate the host's share.
  if (!std::getenv("QUILLORY_LOG")) platform::log::set_filter("warn");
  support::export_peer_env();
  // The session program reads its command file every millisecond; that wait
  // lies outside the measured legs but sets the pace of the rounds.
  ::setenv("FAKE_SESSION_POLL_S", "0.001", 0);

  std::vector<Round> results;
  try {
    Bench bench;
    bench.start();

    char tmpl[] = "/tmp/qe2e-echo-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const auto socket = dir + "/echo.sock";
    support::EchoServer echo_server(socket);
    if (!echo_server.serving()) throw std::runtime_error("echo server did not start on " + socket);
    const auto echo = support::unix_channel(socket);
    support::AsyncClient client;
    support::AsyncEchoStream open(client, echo);
    if (!open.started()) throw std::runtime_error("the echo stream did not start");
    // As long as a ClientConnectionRequest with an id, the session id and
    // two names.
    const std::string echo_payload(72, 'x');

    for (int i = -warmup; i < rounds; ++i) {
      auto r = bench.round("c" + std::to_string(i + warmup), client, open, echo, echo_payload);
      if (!r) return 1;
      if (i >= 0) results.push_back(*r);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_join_bench: %s\n", e.what());
    return 1;
  }

  const auto a = stats(results, &Round::pending_us), b = stats(results, &Round::approved_us);
  const auto d = stats(results, &Round::decided_us);
  const auto ec = stats(results, &Round::echo_call_us), er = stats(results, &Round::echo_reply_us);
  const auto bc = stats(results, &Round::blocking_call_us), br = stats(results, &Round::blocking_reply_us);
  std::printf("client join end to end, host's share vs bare gRPC echo (Unix sockets), %d rounds (%d warm-up)\n",
              rounds, warmup);
  std::printf("%-40s %10s %10s %10s %10s\n", "", "median us", "p99 us", "x echo", "x echo p99");
  auto row = [](const char* what, const support::Stats& s, const support::Stats& yard) {
    std::printf("%-40s %10.1f %10.1f %9.2fx %9.2fx\n", what, s.median, s.p99, s.median / yard.median,
                s.p99 / yard.p99);
  };
  row("(a) info sent -> pending shown", a, ec);
  row("(b) accept_client -> approved", b, er);
  row("(c) accept_client -> joined shown", d, er);
  row("echo, new call, async (yardstick a)", ec, ec);
  row("echo, open stream, async (yardstick b, c)", er, er);
  row("echo, new call, blocking (start -> reply)", bc, ec);
  row("echo, new call, blocking (write -> reply)", br, er);
  std::printf("goals: (c) within 2x of the open-stream echo; (a), (b) within 3x of theirs (medians)\n");
  std::fflush(stdout);
  return 0;
}
