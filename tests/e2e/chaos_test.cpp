// A bounded chaos run of the host service against its real peers (the fake
// backend over WebSocket/TLS, the fake executor service, the fake session
// programs): for a fixed number of seeded rounds, remote clients join and
// leave in bursts while the user decides (or lets the time-out decide),
// session programs crash, sometimes in a loop, backend connections are
// dropped or reset in the middle of a frame, the executor service restarts
// under running calls, and the host service is stopped, started and
// restarted. Afterwards every client that asked got exactly one answer, and
// no process, socket file, descriptor or thread of the run is left over, and
// memory is back near its level.
//
// The seed is printed; QUILLORY_CHAOS_SEED replays one, QUILLORY_CHAOS_ROUNDS
// changes the number of rounds.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/processes.h"
#include "tests/fakes/fake_app.h"
#include "tests/fakes/fake_backend.h"
#include "tests/service/manager/executor_env.h"

namespace chaos_test {
namespace {

namespace fs = std::filesystem;
namespace svc = vexaloft_host_v2_lib::service;
using Json = nlohmann::json;
using manager_test::ExecutorEnv;
using support::eventually;
using support::lines_of;
using support::sh_quote;
using namespace std::chrono_literals;

const std::vector<std::string> kSessions = {"chaos-s0", "chaos-s1", "chaos-s2"};

// What the process holds, read from /proc/self.
struct Footprint {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
  std::size_t heap_kib = 0;  // in use by the allocator's callers
  std::size_t anon_kib = 0;  // RssAnon: the part of RSS that is not mapped files
};

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

Footprint footprint() {
  ::malloc_trim(0);  // freed memory the allocator still holds is not ours
  Footprint f;
  f.fds = entries("/proc/self/fd") - 1;  // the iterator's own descriptor
  f.threads = entries("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  f.rss_kib = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) f.anon_kib = std::stoul(line.substr(8));
  const auto m = ::mallinfo2();
  f.heap_kib = (m.uordblks + m.hblkhd) / 1024;
  return f;
}

bool alive(pid_t pid) {
  const auto stat = support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.root / "runs";
    fs::create_directories(dir_);
    env_.install();
    backend_ = std::make_unique<quillory::test::FakeBackend>();
    ::setenv("QUILLORY_EXTRA_CA_FILE", backend_->ca_file().c_str(), 1);
    backend_->reply_to_join(quillory::test::FakeBackend::kJoinResponse);
    // Every join's sync starts the sessions the backend lists.
    Json data = Json::array();
    for (auto& id : kSessions)
      data.push_back({{"id", id}, {"device_id", "d"}, {"owner_id", "o"}, {"started_at", "t"}});
    backend_->set_active_sessions(200, Json{{"count", data.size()}, {"data", data}}.dump());
    write_wrapper();
    std::ofstream(env_.res() / "config.yaml") << "endpoint: " << backend_->ws_base() << "\n"
                                               << "http_endpoint: " << backend_->http_base() << "\n"
                                               << "session_bin_path: " << (dir_ / "session.sh").string() << "\n"
                                               << "verify_client: false\n";
    app_ = std::make_shared<fakes::FakeApp>();
    app_->settings["executor"] = fakes::default_settings_executor();
    app_->settings["session"] = fakes::default_settings_session();
    app_->resource = env_.res();
    app_->logs = env_.logs();
    app_->token = std::string("api-token");
    ASSERT_TRUE(svc::setup_service_state(*app_).has_value());
  }

  void TearDown() override {
    stop_user();
    if (app_) run(svc::stop_service(app_));
    // Programs still running (a failed test); a pid is checked first, since
    // one that was reaped may belong to another process by now.
    for (auto& l : lines_of(dir_ / "programs")) {
      const pid_t pid = program_of(l);
      if (support::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").find("fake_session") !=
          std::string::npos)
        ::kill(pid, SIGKILL);
    }
    backend_.reset();
    ::unsetenv("QUILLORY_EXTRA_CA_FILE");
  }

  template <class T>
  T run(platform::awaitable<T> task) {
    auto f = platform::spawn_future(rt_.executor(), std::move(task));
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
  }

  // --- the session programs ---

  // Each run of the session program gets its own command and event files,
  // named by the wrapper's pid. The executor ends only the wrapper, so the
  // program sees the host's side of every end and reports it; then it exits
  // by itself, once its streams have ended.
  void write_wrapper() {
    const auto d = dir_.string();
    const auto path = dir_ / "session.sh";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$$ $5\" >> " << sh_quote(d + "/runs") << "\n"
                        << "export FAKE_SESSION_EVENTS=" << sh_quote(d + "/events-") << "$$.jsonl\n"
                        << "export FAKE_SESSION_COMMANDS=" << sh_quote(d + "/commands-") << "$$.jsonl\n"
                        // Longer than any wait for the user, so that an orphaned
                        // program still sees its clients' answers.
                        << "export FAKE_SESSION_GRACE_S=20\n"
                        << sh_quote(support::peer_python()) << " " << sh_quote(support::peer_script("fake_session"))
                        << " \"$@\" &\n"
                        << "echo \"$$ $!\" >> " << sh_quote(d + "/programs") << "\n"
                        << "wait $!\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  static pid_t program_of(const std::string& programs_line) {
    return static_cast<pid_t>(std::stoi(programs_line.substr(programs_line.find(' ') + 1)));
  }
  // Wrapper pid -> program pid.
  std::map<int, pid_t> programs() const {
    std::map<int, pid_t> out;
    for (auto& l : lines_of(dir_ / "programs")) out[std::stoi(l)] = program_of(l);
    return out;
  }
  // Wrapper pids of session `id`, in start order.
  std::vector<int> runs(const std::string& id) const {
    std::vector<int> out;
    for (auto& l : lines_of(dir_ / "runs"))
      if (l.substr(l.find(' ') + 1) == id) out.push_back(std::stoi(l));
    return out;
  }
  std::vector<Json> events(int run) const {
    std::vector<Json> out;
    for (auto& l : lines_of(dir_ / ("events-" + std::to_string(run) + ".jsonl"))) {
      auto e = Json::parse(l, nullptr, false);
      if (e.is_object()) out.push_back(std::move(e));
    }
    return out;
  }
  bool identified(int run) const {
    for (auto& e : events(run))
      if (e["event"] == "init") return true;
    return false;
  }
  // The current run of session `id` when it is up: its wrapper still runs
  // (the executor has not ended it) and its program identified itself.
  std::optional<int> live_run(const std::string& id) const {
    auto r = runs(id);
    if (r.empty()) return std::nullopt;
    const auto progs = programs();
    const auto p = progs.find(r.back());
    if (p == progs.end() || !alive(r.back()) || !alive(p->second) || !identified(r.back())) return std::nullopt;
    return r.back();
  }
  void command(int run, const Json& cmd) const {
    std::ofstream(dir_ / ("commands-" + std::to_string(run) + ".jsonl"), std::ios::app) << cmd.dump() << "\n";
  }

  // --- the user ---

  // Decides about waiting clients as they are shown: accepts, rejects, or
  // leaves one to its time-out, by a draw per client from the run's seed.
  void start_user(std::uint64_t seed) {
    user_stop_ = false;
    user_ = std::thread([this, seed] {
      std::set<std::string> seen;
      while (!user_stop_) {
        const auto status = Json::parse(run(svc::get_host_status(app_)));
        for (auto& p : status["pendingClients"]) {
          const std::string id = p["id"];
          if (!seen.insert(id).second) continue;
          const auto draw = std::hash<std::string>{}(id) ^ seed;
          if (id.starts_with("final-") || draw % 10 < 5)
            (void)run(svc::accept_client(app_, id));
          else if (draw % 10 < 8)
            (void)run(svc::reject_client(app_, id));
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void stop_user() {
    user_stop_ = true;
    if (user_.joinable()) user_.join();
  }

  // --- faults ---

  // Kills the program of the current run of `id`, and with `loop` > 1 the
  // next runs too as soon as they start (a crash loop).
  void crash(const std::string& id, int loop) {
    for (int i = 0; i < loop; ++i) {
      std::optional<pid_t> victim;
      eventually(
          [&] {
            auto r = runs(id);
            if (r.empty()) return false;
            auto progs = programs();
            auto p = progs.find(r.back());
            if (p == progs.end() || !alive(p->second) || crashed_.contains(r.back())) return false;
            crashed_.insert(r.back());
            victim = p->second;
            return true;
          },
          3s);
      if (!victim) return;
      ::kill(*victim, SIGKILL);
    }
  }
  void restart_executor() {
    EXPECT_EQ(env_.command({"stop", "--name", manager_test::kServiceName}), 0);
    EXPECT_EQ(env_.command({"start", "--name", manager_test::kServiceName}), 0);
  }
  bool joined() {
    const auto s = Json::parse(run(svc::get_host_status(app_)));
    return s["connectionState"] == "connected";
  }

  // Processes of ours besides the two peers that live through the test.
  std::vector<support::ProcessInfo> strays() const {
    std::vector<support::ProcessInfo> out;
    support::reap_zombies();
    for (auto& p : support::descendants()) {
      if (p.state == 'Z') continue;
      if (p.cmdline.find("fake_backend") != std::string::npos) continue;
      if (p.cmdline.find("fake_executor/main.py serve") != std::string::npos) continue;
      out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> socket_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(env_.root / "pipes")) out.push_back(e.path().filename().string());
    return out;
  }

  ExecutorEnv env_;
  fs::path dir_;
  std::unique_ptr<quillory::test::FakeBackend> backend_;
  std::shared_ptr<fakes::FakeApp> app_;
  platform::Runtime rt_{2};
  std::set<int> crashed_;  // runs whose program the test killed
  std::atomic<bool> user_stop_{false};
  std::thread user_;
};

TEST_F(ChaosTest, EveryClientGetsOneAnswerAndNothingIsLeftOver) {
  const char* seed_env = std::getenv("QUILLORY_CHAOS_SEED");
  const std::uint64_t seed = seed_env ? std::stoull(seed_env) : std::random_device{}();
  const char* rounds_env = std::getenv("QUILLORY_CHAOS_ROUNDS");
  const int rounds = rounds_env ? std::stoi(rounds_env) : 20;
  std::printf("chaos seed %llu, %d rounds (replay: QUILLORY_CHAOS_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };

  const auto pipe_files_before = socket_files();

  // A warm-up pass over every path the run takes, so that what gRPC, TLS and
  // the runtime keep for the whole process is in the baseline.
  start_user(seed);
  ASSERT_EQ(run(svc::start_service(app_)).value(), true);
  for (auto& id : kSessions) ASSERT_TRUE(eventually([&] { return live_run(id).has_value(); }, 60s)) << id;
  command(*live_run(kSessions[0]), {{"op", "client"}, {"id", "warm-up"}, {"wait", false}});
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : events(runs(kSessions[0]).back()))
          if (e["event"] == "approval") return true;
        return false;
      },
      30s));
  run(svc::stop_service(app_));
  stop_user();
  ASSERT_TRUE(eventually([&] { return strays().empty(); }, 30s)) << support::describe(strays());
  ASSERT_TRUE(eventually([&] { return socket_files() == pipe_files_before; }, 10s));
  app_->clear_shown();
  backend_->forget_events();
  std::this_thread::sleep_for(1s);
  const auto base = footprint();

  // The run.
  start_user(seed);
  ASSERT_EQ(run(svc::start_service(app_)).value(), true);
  std::map<std::string, int> asked_in;  // client id -> run it was sent to
  int next_client = 0;
  for (int round = 0; round < rounds; ++round) {
    // A burst of clients on one or two sessions that are up.
    for (int s = 0, n = 1 + pick(2); s < n; ++s) {
      const auto& id = kSessions[pick(static_cast<int>(kSessions.size()))];
      std::optional<int> r;
      eventually([&] { return (r = live_run(id)).has_value(); }, 2s);
      if (!r) continue;
      for (int c = 0, burst = 1 + pick(8); c < burst; ++c) {
        const std::string client = "r" + std::to_string(round) + "-c" + std::to_string(next_client++);
        command(*r, {{"op", "client"}, {"id", client}, {"first_name", "Chaos"}, {"wait", false}});
        asked_in[client] = *r;
      }
    }
    // Clients leave again, now and then a whole round's worth (a waiting one
    // just stops sending).
    const bool leave_burst = pick(4) == 0;
    for (auto& [client, r] : asked_in)
      if (leave_burst ? client.starts_with("r" + std::to_string(round - 1) + "-") : pick(8) == 0)
        command(r, {{"op", "client_close"}, {"id", client}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick(400)));

    switch (pick(7)) {
      case 0:
        std::printf("round %d: crash loop\n", round);
        crash(kSessions[pick(static_cast<int>(kSessions.size()))], 1 + pick(3));
        break;
      case 1:
        std::printf("round %d: backend connection dropped\n", round);
        backend_->drop();
        break;
      case 2:
        std::printf("round %d: backend connection reset mid-frame\n", round);
        backend_->drop_mid_frame();
        break;
      case 3:
        std::printf("round %d: executor restarted\n", round);
        restart_executor();
        break;
      case 4:
        std::printf("round %d: service stopped and started\n", round);
        run(svc::stop_service(app_));
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(300)));
        ASSERT_EQ(run(svc::start_service(app_)).value(), true);
        break;
      case 5:
        std::printf("round %d: service restarted\n", round);
        ASSERT_TRUE(run(svc::restart_service(app_)).has_value());
        break;
      default:
        std::printf("round %d: calm\n", round);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + pick(800)));
  }

  // Quiet: the service comes back up and every asked client is answered.
  ASSERT_TRUE(eventually([&] { return joined(); }, 60s)) << "the service never joined again";
  auto answers_of = [&](const std::string& client, int r, int& approvals, bool& error_end) {
    approvals = 0;
    error_end = false;
    for (auto& e : events(r)) {
      if (e["client"] != client) continue;
      if (e["event"] == "approval") ++approvals;
      if (e["event"] == "client_end" && e["code"] != 0 && approvals == 0) error_end = true;
    }
  };
  auto asking = [&](const std::string& client, int r) {
    for (auto& e : events(r))
      if (e["event"] == "asking" && e["client"] == client) return true;
    return false;
  };
  auto settled = [&] {
    for (auto& [client, r] : asked_in) {
      if (crashed_.contains(r) || !asking(client, r)) continue;
      int approvals;
      bool error_end;
      answers_of(client, r, approvals, error_end);
      if (approvals == 0 && !error_end) return false;
    }
    return true;
  };
  eventually(settled, 40s);

  // The host has come back from all of it: every session runs again and
  // lets a new client in.
  for (auto& id : kSessions) {
    std::optional<int> r;
    ASSERT_TRUE(eventually([&] { return (r = live_run(id)).has_value(); }, 60s)) << id << " never came back";
    command(*r, {{"op", "client"}, {"id", "final-" + id}, {"wait", false}});
    asked_in["final-" + id] = *r;
  }
  for (auto& id : kSessions) {
    EXPECT_TRUE(eventually(
        [&] {
          for (auto& e : events(asked_in["final-" + id]))
            if (e["event"] == "approval" && e["client"] == "final-" + id) return e["approved"] == true;
          return false;
        },
        30s))
        << "no client gets into " << id << " after the run";
  }
  run(svc::stop_service(app_));
  stop_user();

  // Exactly one answer for every client that asked and whose program the
  // test did not kill: an approval (yes or no), or an error ending its call.
  std::size_t answered = 0, excused = 0, never_asked = 0;
  for (auto& [client, r] : asked_in) {
    if (!asking(client, r)) {  // its program ended before it read the command
      ++never_asked;
      continue;
    }
    int approvals;
    bool error_end;
    answers_of(client, r, approvals, error_end);
    EXPECT_LE(approvals, 1) << client << " got two answers";
    if (crashed_.contains(r)) {
      ++excused;
      continue;
    }
    EXPECT_TRUE(approvals == 1 || error_end) << client << " (run " << r << ") got no answer";
    ++answered;
  }
  std::printf("clients sent %zu: answered %zu, in crashed programs %zu, never asked %zu\n", asked_in.size(),
              answered, excused, never_asked);
  EXPECT_GT(answered, 0u);

  // Nothing of the run is left over.
  EXPECT_TRUE(eventually([&] { return strays().empty(); }, 30s)) << "processes left:" << support::describe(strays());
  EXPECT_TRUE(eventually([&] { return socket_files() == pipe_files_before; }, 10s))
      << "socket files left: " << Json(socket_files()).dump();
  const auto status = Json::parse(run(svc::get_host_status(app_)));
  EXPECT_TRUE(status["pendingClients"].empty()) << status.dump();
  EXPECT_TRUE(status["sessions"].empty()) << status.dump();

  app_->clear_shown();
  backend_->forget_events();
  std::map<std::string, int>().swap(asked_in);
  Footprint now;
  const bool back = eventually(
      [&] {
        now = footprint();
        return now.fds <= base.fds && now.threads <= base.threads;
      },
      20s);
  std::printf("before: %zu fds, %zu threads, RSS %zu KiB (anonymous %zu), heap %zu KiB; "
              "after: %zu fds, %zu threads, RSS %zu KiB (anonymous %zu), heap %zu KiB\n",
              base.fds, base.threads, base.rss_kib, base.anon_kib, base.heap_kib, now.fds, now.threads, now.rss_kib,
              now.anon_kib, now.heap_kib);
  EXPECT_TRUE(back) << "descriptors " << base.fds << " -> " << now.fds << ", threads " << base.threads << " -> "
                    << now.threads;
  // Memory. What the allocator's callers hold must come back to its level:
  // a leak per client, connection, session run or service start would grow
  // with the rounds (20 rounds send over a hundred clients through some
  // dozens of runs), while what stays is a constant of about 200 KiB (caches
  // made once), measured the same after 5 and after 40 rounds.
  constexpr std::size_t kHeapToleranceKiB = 1024;
  EXPECT_LE(now.heap_kib, base.heap_kib + kHeapToleranceKiB);
  // RSS stays higher: the allocator keeps freed memory in the arenas of the
  // threads that used it and can hand back only whole free pages, so what
  // the run's peak left fragmented stays resident (measured: 3 to 8 MiB
  // after 20 rounds, about 7 MiB after 40, with a flat heap). The bound is
  // that figure with room for a loaded machine's larger peaks.
  constexpr std::size_t kRssToleranceKiB = 32 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory in quarantine and shadow:
  // resident size says nothing about leaks there (they have their own check).
  (void)kRssToleranceKiB;
#else
  EXPECT_LE(now.rss_kib, base.rss_kib + kRssToleranceKiB);
#endif
}

}  // namespace
}  // namespace chaos_test
