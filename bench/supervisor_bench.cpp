// Session start latency and idle cost of the supervisors, over real sockets:
// the fake executor (a Python process) really starts the fake session
// program, which identifies itself over the session's pipe.
//
// Per start: T0 start_session called, T1 the StartService request leaves the
// host, T2 the executor answered (program spawned), T3 the program's first
// state report reached the controller (it follows its identification at
// once). The host's own share is T1 - T0 plus the handling after T2; the
// child's start-up (a Python interpreter) dominates T2 -> T3.
//
// Idle: N sessions up and waiting; the process's CPU time (getrusage) over
// the idle period shows whether anything polls.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/recording_controller.h"
#include "platform/local_socket.h"
#include "platform/runtime.h"
#include "support/fake_executor.h"
#include "support/peers.h"
#include "session/manager.h"

namespace {

namespace fs = std::filesystem;
namespace session = TarnWickV2::session;
namespace ec = elevated_executor::client;
namespace host = TarnWickV2::host;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kExecutorPipe = R"(\\.\pipe\Tarnwick\in.quillory.app\Executor)";

// Records when each request leaves and when the executor answers.
class TimedExecutor final : public ec::ExecutorApi {
 public:
  explicit TimedExecutor(std::shared_ptr<ec::ExecutorApi> inner) : inner_(std::move(inner)) {}
  platform::awaitable<ec::StartServiceResult> start_service(executor::StartServiceRequest r) override {
    const auto id = r.args(4);
    mark(sent_, id);
    auto result = co_await inner_->start_service(std::move(r));
    mark(answered_, id);
    co_return result;
  }
  std::optional<Clock::time_point> sent(const std::string& id) { return get(sent_, id); }
  std::optional<Clock::time_point> answered(const std::string& id) { return get(answered_, id); }

 private:
  void mark(std::map<std::string, Clock::time_point>& m, const std::string& id) {
    std::lock_guard l(mu_);
    m.emplace(id, Clock::now());  // the first attempt only
  }
  std::optional<Clock::time_point> get(std::map<std::string, Clock::time_point>& m, const std::string& id) {
    std::lock_guard l(mu_);
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<ec::ExecutorApi> inner_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> sent_, answered_;
};

// Records when each session's program first reported its state.
class TimedController final : public fakes::RecordingController {
 public:
  Async<void> on_session_state_changed(std::string id, host::ConnectionState c, host::MediaState v,
                                       host::MediaState a) override {
    if (c == host::ConnectionState::Connected) {
      std::lock_guard l(mu_);
      up_.emplace(id, Clock::now());
    }
    co_return co_await RecordingController::on_session_state_changed(std::move(id), c, v, a);
  }
  std::optional<Clock::time_point> up(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = up_.find(id);
    if (it == up_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t up_count() {
    std::lock_guard l(mu_);
    return up_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> up_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (n=%zu)\n", name, at(0.5), at(0.99), v.size());
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `task` on the runtime and waits for its value.
template <class T>
T run(platform::Runtime& rt, platform::awaitable<T> task) {
  auto wrapped = [](platform::awaitable<T> t) -> platform::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*platform::asio::co_spawn(rt.executor(), wrapped(std::move(task)), platform::asio::use_future).get());
}

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 50;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const int idle_sessions = argc > 3 ? std::atoi(argv[3]) : 100;

  char tmpl[] = "/tmp/qsvb-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ::setenv("QUILLORY_PIPE_ROOT", (dir / "p").c_str(), 1);
  support::export_peer_env();
  const std::string python = support::peer_python();
  const auto bin = dir / "session.sh";
  std::ofstream(bin) << "#!/bin/sh\nexec " << python << " " << support::peer_script("fake_session") << " \"$@\"\n";
  fs::permissions(bin, fs::perms::owner_all);

  platform::Runtime rt{2};
  // Every waiting session holds one executor call for its program's life:
  // the executor must serve all of them at once.
  auto executor = support::FakeExecutor::start(rt.executor(), kExecutorPipe, {}, {},
                                               {"--max-calls", std::to_string(idle_sessions + 16)});
  if (!executor) {
    std::fprintf(stderr, "%s\n", executor.error().c_str());
    return 1;
  }
  auto client = run(rt, ec::ExecutorClient::connect(kExecutorPipe));
  if (!client) {
    std::fprintf(stderr, "cannot reach the fake executor: %s\n", client.error().to_string().c_str());
    return 1;
  }
  auto timed = std::make_shared<TimedExecutor>(std::make_shared<ec::ExecutorClient>(std::move(*client)));
  auto controller = std::make_shared<TimedController>();
  session::SessionSettings settings;
  settings.session_bin_path = bin.string();
  settings.session_pipe_prefix = R"(\\.\pipe\Tarnwick\Session\)";
  settings.executor_mode = TarnWickV2::host::ExecutionMode::System;
  auto manager = std::make_shared<session::SessionManager>(timed, controller, settings);

  // Start latency, one session at a time.
  std::vector<double> total, host_before_call, executor_answer, child_and_identify;
  for (int i = 0; i < starts; ++i) {
    const std::string id = "lat" + std::to_string(i);
    const auto t0 = Clock::now();
    if (!run(rt, manager->start_session(id))) return 1;
    if (!eventually([&] { return controller->up(id).has_value(); }, 30s)) {
      std::fprintf(stderr, "session %s did not come up\n", id.c_str());
      continue;
    }
    const auto t1 = *timed->sent(id), t2 = *timed->answered(id), t3 = *controller->up(id);
    total.push_back(ms(t3 - t0));
    host_before_call.push_back(ms(t1 - t0));
    executor_answer.push_back(ms(t2 - t1));
    child_and_identify.push_back(ms(t3 - t2));
    (void)run(rt, manager->end_session(id));
  }
  std::printf("start_session -> program identified, %d starts:\n", starts);
  report("total", total);
  report("host: start_session -> request sent", host_before_call);
  report("executor: request -> answered (spawned)", executor_answer);
  report("child start-up + identification", child_and_identify);

  // Idle supervisors.
  bool failed = false;
  if (idle_seconds > 0 && idle_sessions > 0) {
    for (int i = 0; i < idle_sessions; ++i) (void)run(rt, manager->start_session("idle" + std::to_string(i)));
    const auto want = static_cast<std::size_t>(starts + idle_sessions);
    if (!eventually([&] { return controller->up_count() >= want; }, 120s)) {
      // A figure for fewer sessions than asked would mislead: none at all.
      std::fprintf(stderr, "only %zu of %d idle sessions came up\n", controller->up_count() - starts, idle_sessions);
      failed = true;
    } else {
      std::this_thread::sleep_for(1s);  // let the last reports settle
      const double before = cpu_seconds();
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const double used = cpu_seconds() - before;
      std::printf("idle: %d waiting sessions, %d s: process CPU time %.3f ms (%.4f%% of one core)\n", idle_sessions,
                  idle_seconds, used * 1000, used * 100 / idle_seconds);
    }
  }

  manager.reset();
  std::this_thread::sleep_for(500ms);
  (*executor)->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failed ? 1 : 0;
}
