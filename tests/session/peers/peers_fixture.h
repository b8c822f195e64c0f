#pragma once
// The session table and its supervisors against real peers: the fake
// executor (a Python process serving executor.Executor on its pipe) really
// starts the fake session program, which reaches the session's pipe server
// over a real socket. Everything lives under a private pipe root.
//
// The executor starts a small shell wrapper: it records each run's pid in
// DIR/runs, gives the run its own command and event files, and runs the fake
// session program as its child. The executor kills only the wrapper when a
// run's stream is dropped, so the program outlives it for a moment and its
// view of the end (reasons, stream ends) stays observable; then it exits on
// its own. The executor runs in a process group of its own, which the
// fixture ends as a whole at teardown: programs still starting included.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/recording_controller.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/process_runtime.h"
#include "session/manager.h"
#include "support/eventually.h"
#include "support/fake_executor.h"
#include "support/peers.h"

namespace peers_test {

namespace fs = std::filesystem;
namespace session = TarnWickV2::session;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kExecutorPipe = R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)";
inline const std::string kPipePrefix = R"(\\.\pipe\Tarnwick\Session\)";

using support::eventually;

using support::lines_of;
using support::sh_quote;

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qsvp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("QUILLORY_PIPE_ROOT", (dir_ / "p").c_str(), 1);
    // Both peers find their generated code through PEERS_BUILD_DIR.
    support::export_peer_env();
    write_wrapper();
    start_executor();
  }

  void TearDown() override {
    manager_.reset();  // every supervisor gets its signal
    // Every program the wrapper started, also one that has not reported
    // "started" yet: the executor ends only the wrapper, and the program
    // outlives it on purpose (it still reports after its stream closed).
    for (auto& l : lines_of(dir_ / "programs")) ::kill(std::stoi(l), SIGKILL);
    if (executor_) {
      const auto left = executor_->stop();
      EXPECT_TRUE(left.empty()) << "the fake executor's processes did not end:" << support::describe(left);
    }
    // The runtime outlives the test: wait until every supervisor and pipe
    // server has let go (each holds the controller), so that none of them
    // logs into the next test or binds a socket in a removed directory.
    std::weak_ptr<fakes::RecordingController> held = controller_;
    controller_.reset();
    auto manual = std::dynamic_pointer_cast<platform::ManualClock>(clock_);
    EXPECT_TRUE(eventually([&] {
      if (manual) manual->advance(std::chrono::seconds(1));
      return held.expired();
    })) << "a supervisor or pipe server did not stop";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `task` on the runtime and waits for its value (bounded).
  template <class T>
  T run(platform::awaitable<T> task) {
    auto wrapped = [](platform::awaitable<T> t) -> platform::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto f = platform::asio::co_spawn(rt_.executor(), wrapped(std::move(task)), platform::asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not complete";
      std::abort();
    }
    return std::move(*f.get());
  }

  session::SessionSettings settings(std::string bin = {}) const {
    session::SessionSettings s;
    s.session_bin_path = bin.empty() ? (dir_ / "session.sh").string() : bin;
    s.session_pipe_prefix = kPipePrefix;
    s.executor_mode = TarnWickV2::host::ExecutionMode::System;
    s.verify_client = false;
    return s;
  }

  // A table over a real executor client.
  std::shared_ptr<session::SessionManager> make(std::shared_ptr<platform::Clock> clock, std::string bin = {}) {
    // The executor already accepts connections (start_executor waited).
    auto client = run(elevated_executor::client::ExecutorClient::connect(kExecutorPipe));
    EXPECT_TRUE(client) << (client ? "" : client.error().to_string());
    if (!client) return nullptr;
    auto api = std::make_shared<elevated_executor::client::ExecutorClient>(std::move(*client));
    clock_ = clock;
    manager_ = std::make_shared<session::SessionManager>(api, controller_, settings(std::move(bin)), std::move(clock));
    return manager_;
  }

  // Environment lines ("export X=1") for every later run of the program.
  void program_env(const std::string& lines) { std::ofstream(dir_ / "extra.env") << lines << "\n"; }

  // The wrapper pid of each run (of `session`, or of any), in start order.
  std::vector<int> runs(std::string_view session = {}) const {
    std::vector<int> out;
    for (auto& l : lines_of(dir_ / "runs")) {
      const auto space = l.find(' ');
      if (session.empty() || (space != std::string::npos && l.substr(space + 1) == session))
        out.push_back(std::stoi(l));
    }
    return out;
  }
  // Waits for the n-th run (1-based); 0 when it does not come.
  int wait_run(std::size_t n) const {
    if (!eventually([&] { return runs().size() >= n; })) return 0;
    return runs()[n - 1];
  }
  // Waits until the latest run of `session`, its `min_runs`-th run or a later
  // one, is up (its program identified itself) and returns that run. A run
  // that follows at once after another may lose the race for the pipe name
  // and only time out at its deadline; when nothing moves for a while the
  // clock is moved past any deadline or pause, so the next attempt comes.
  // The while is long against a program's start on a loaded machine; should
  // a slow start still be cut short, a later run is picked.
  int bring_up(platform::ManualClock& clock, std::string_view session, std::size_t min_runs) const {
    for (int round = 0; round < 10; ++round) {
      const bool up = eventually(
          [&] {
            auto r = runs(session);
            return r.size() >= min_runs && count_events(r.back(), Json{{"event", "init"}}) > 0;
          },
          10s);
      if (up) return runs(session).back();
      clock.advance(std::chrono::seconds(50));
    }
    return 0;
  }
  std::size_t requests() const { return lines_of(dir_ / "state" / "requests.jsonl").size(); }
  std::vector<Json> request_log() const {
    std::vector<Json> out;
    for (auto& l : lines_of(dir_ / "state" / "requests.jsonl")) out.push_back(Json::parse(l));
    return out;
  }

  std::vector<Json> events(int run) const {
    std::vector<Json> out;
    for (auto& l : lines_of(dir_ / ("events-" + std::to_string(run) + ".jsonl")))
      out.push_back(Json::parse(l, nullptr, false));
    return out;
  }
  static bool matches(const Json& e, const Json& want) {
    for (auto& [k, v] : want.items())
      if (!e.contains(k) || e[k] != v) return false;
    return true;
  }
  std::size_t count_events(int run, const Json& want) const {
    std::size_t n = 0;
    for (auto& e : events(run)) n += matches(e, want);
    return n;
  }
  bool wait_event(int run, const Json& want) const {
    return eventually([&] { return count_events(run, want) > 0; });
  }
  void command(int run, const Json& cmd) const {
    std::ofstream(dir_ / ("commands-" + std::to_string(run) + ".jsonl"), std::ios::app) << cmd.dump() << "\n";
  }
  // Connects remote client `id` through the program of `run`; true once approved.
  bool connect_client(int run, const std::string& id) const {
    command(run, Json{{"op", "client"}, {"id", id}});
    return wait_event(run, Json{{"event", "approval"}, {"client", id}, {"approved", true}});
  }

  std::size_t count_logs(std::string_view message) const {
    std::size_t n = 0;
    for (auto& m : logs_.messages()) n += m == message;
    return n;
  }
  // Failed start attempts, whatever their error.
  std::size_t count_failures() const {
    std::size_t n = 0;
    for (auto& m : logs_.messages("TarnWickV2::session")) n += m.starts_with("Failed to start session: ");
    return n;
  }
  bool wait_log(std::string_view message) const {
    return eventually([&] { return logs_.contains(message); });
  }
  std::vector<std::vector<std::string>> states() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : controller_->calls("on_session_state_changed")) out.push_back(c.args);
    return out;
  }

  fs::path dir_;
  platform::log::Capture logs_;
  platform::Runtime& rt_ = support::process_runtime();
  std::shared_ptr<fakes::RecordingController> controller_ = std::make_shared<fakes::RecordingController>();
  std::shared_ptr<session::SessionManager> manager_;
  std::shared_ptr<platform::Clock> clock_;  // the manager's
  std::unique_ptr<support::FakeExecutor> executor_;

 private:
  void write_wrapper() {
    const auto d = dir_.string();
    const auto py = support::peer_python();
    const auto main = support::peer_script("fake_session");
    const auto path = dir_ / "session.sh";
    std::ofstream(path) << "#!/bin/sh\n"
                        // "$5": the session id (session --pipe_path NAME --session ID)
                        << "echo \"$$ $5\" >> " << sh_quote(d + "/runs") << "\n"
                        << "export FAKE_SESSION_EVENTS=" << sh_quote(d + "/events-") << "$$.jsonl\n"
                        << "export FAKE_SESSION_COMMANDS=" << sh_quote(d + "/commands-") << "$$.jsonl\n"
                        << "[ -f " << sh_quote(d + "/extra.env") << " ] && . " << sh_quote(d + "/extra.env") << "\n"
                        << sh_quote(py) << " " << sh_quote(main) << " \"$@\" &\n"
                        << "echo $! >> " << sh_quote(d + "/programs") << "\n"
                        << "wait $!\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  void start_executor() {
    auto e = support::FakeExecutor::start(rt_.executor(), kExecutorPipe, (dir_ / "state").string());
    ASSERT_TRUE(e.has_value()) << e.error();
    executor_ = std::move(*e);
  }
};

}  // namespace peers_test
