#pragma once
// Shared pieces of the session host's integration tests: a private pipe
// root, the runtime, a recording controller, the fake session program as a
// real child process (commands in, events out through files), and a raw gRPC
// client that sends and receives exact bytes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/recording_controller.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "support/process_runtime.h"
#include "session/ipc.h"
#include "session/server.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/raw_call.h"

namespace session_test {

namespace session = TarnWickV2::session;
using Json = nlohmann::json;
using support::RawCall;

// The fake session program, started for real.
class FakeSession {
 public:
  FakeSession(platform::asio::any_io_executor ex, const std::string& dir, const std::string& pipe_name,
              const std::string& session_id, std::vector<std::string> extra_env = {})
      : n_(counter()),
        events_(dir + "/events-" + std::to_string(n_) + ".jsonl"),
        commands_(dir + "/commands-" + std::to_string(n_) + ".jsonl") {
    std::ofstream(commands_).flush();
    platform::ProcessOptions opts;
    opts.stdout_mode = platform::Stdio::Inherit;
    opts.stderr_mode = platform::Stdio::Inherit;
    opts.extra_env = std::move(extra_env);
    opts.extra_env.push_back("FAKE_SESSION_EVENTS=" + events_);
    opts.extra_env.push_back("FAKE_SESSION_COMMANDS=" + commands_);
    std::vector<std::string> argv;
    argv.push_back(support::peer_python());
    argv.push_back(support::peer_script("fake_session"));
    argv.push_back("session");
    argv.push_back("--pipe_path");
    argv.push_back(pipe_name);
    argv.push_back("--session");
    argv.push_back(session_id);
    auto child = platform::Child::spawn(ex, argv, opts);
    EXPECT_TRUE(child);
    if (child) child_ = std::move(*child);
  }
  ~FakeSession() {
    if (child_) child_->kill(SIGKILL);
  }

  void command(const Json& cmd) {
    std::ofstream(commands_, std::ios::app) << cmd.dump() << "\n";
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::ifstream in(events_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  // Waits for the first event matching every field of `want`.
  std::optional<Json> wait_event(const Json& want, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& e : events()) {
        bool match = true;
        for (auto& [k, v] : want.items()) match = match && e.contains(k) && e[k] == v;
        if (match) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  static int counter() {
    static std::atomic<int> n{0};
    return n++;
  }
  int n_;
  std::string events_, commands_;
  std::unique_ptr<platform::Child> child_;
};

class SessionHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qsh-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("QUILLORY_PIPE_ROOT", (dir_ + "/p").c_str(), 1);
    support::export_peer_env();  // the fake session finds its generated code through PEERS_BUILD_DIR
    controller_ = std::make_shared<fakes::RecordingController>();
  }
  void TearDown() override {
    if (server_) {
      auto stopped = std::move(server_);
      server_.reset();
      stopped.reset();
    }
    // A dropped server's task may still bind its socket, making dir_/p
    // again, and it goes on the process-wide runtime. Every handler holds
    // the controller, and the task holds its handler to its end: once the
    // controller is free, nothing can recreate the directory.
    std::weak_ptr<fakes::RecordingController> held = controller_;
    handler_.reset();
    controller_.reset();
    EXPECT_TRUE(support::eventually([&] { return held.expired(); })) << "a session pipe server did not stop";
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the handler and its server for session `id` on pipe "\\.\pipe\t\<id>".
  void start(const std::string& id = "s1", std::optional<std::string> endpoint_template = std::nullopt,
             bool verify = false) {
    session_id_ = id;
    pipe_name_ = "\\\\.\\pipe\\t\\" + id;
    handler_ = session::SessionIpcHandler::create(id, controller_, std::move(endpoint_template));
    server_.emplace(session::SessionHostIPCServer::start(rt_.executor(), {pipe_name_, verify}, handler_));
    // The socket is bound by the serving task.
    for (int i = 0; i < 200 && !std::filesystem::exists(socket_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Drops the server and waits until its socket is gone, so the next start
  // on the same name can bind.
  void stop() {
    server_.reset();
    for (int i = 0; i < 200 && std::filesystem::exists(socket_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string socket_path() const { return platform::pipe::socket_path(pipe_name_); }

  // Runs `task` on the runtime and waits for it (bounded, so a fault fails
  // the test instead of hanging it).
  template <class T>
  T run(platform::awaitable<T> task) {
    auto f = platform::asio::co_spawn(rt_.executor(), std::move(task), platform::asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not complete";
      std::abort();
    }
    return f.get();
  }

  std::unique_ptr<FakeSession> fake(std::vector<std::string> env = {}) {
    return std::make_unique<FakeSession>(rt_.executor(), dir_, pipe_name_, session_id_, std::move(env));
  }

  std::string dir_;
  platform::Runtime& rt_ = support::process_runtime();
  std::shared_ptr<fakes::RecordingController> controller_;
  std::string session_id_, pipe_name_;
  std::shared_ptr<session::SessionIpcHandler> handler_;
  std::optional<session::SessionHostIPCServer> server_;
};

using Call = fakes::RecordingController::Call;

}  // namespace session_test
