#pragma once
// The world a joining client travels through, free of any test framework so
// that the end-to-end test and the benchmark share it: the fake executor
// service installed and serving, the fake backend (TLS) answering the join,
// a host configuration whose session program is the fake session program,
// and the command and event files through which that program is driven.
// Failures while setting up throw.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_backend.h"
#include "tests/service/manager/executor_env.h"
#include "tests/fakes/fake_app.h"

namespace manager_test {

using fakes::default_settings_executor;
using fakes::default_settings_session;
using fakes::FakeApp;

class JoiningWorld {
 public:
  JoiningWorld() {
    ::setenv("FAKE_SESSION_COMMANDS", commands().c_str(), 1);
    ::setenv("FAKE_SESSION_EVENTS", events().c_str(), 1);
    std::ofstream(commands()).flush();
    // The executor service runs (and, started from here, passes these
    // settings on to the session programs it starts).
    env.install();
    // The backend starts after the executor, so that no process of the
    // executor's family holds on to the backend's pipes.
    backend = std::make_unique<quillory::test::FakeBackend>();
    ::setenv("QUILLORY_EXTRA_CA_FILE", backend->ca_file().c_str(), 1);
    backend->reply_to_join(quillory::test::FakeBackend::kJoinResponse);
    write_executable(env.res() / "session.sh",
                     "#!/bin/sh\nexec " + env.python + " " + env.peers_dir + "/fake_session/main.py \"$@\"\n");
    write_host_config();
  }
  ~JoiningWorld() {
    ::unsetenv("QUILLORY_EXTRA_CA_FILE");
    ::unsetenv("FAKE_SESSION_COMMANDS");
    ::unsetenv("FAKE_SESSION_EVENTS");
  }
  JoiningWorld(const JoiningWorld&) = delete;
  JoiningWorld& operator=(const JoiningWorld&) = delete;

  // Points the application at this world: its resource and log folders and
  // the stored API token.
  void prepare(FakeApp& app) const {
    app.resource = env.res();
    app.logs = env.logs();
    app.token = std::string("api-token");
  }

  // The host configuration file; `extra` is appended as YAML lines.
  void write_host_config(const std::string& extra = "") const {
    std::ofstream(env.res() / "config.yaml") << "endpoint: " << backend->ws_base() << "\n"
                                              << "http_endpoint: " << backend->http_base() << "\n"
                                              << "session_bin_path: " << (env.res() / "session.sh").string() << "\n"
                                              << "verify_client: false\n"
                                              << extra;
  }
  // The backend tells the host to start session `id`.
  void start_session(const std::string& id) const {
    backend->send_text(std::string(R"({"type":"start_session","source":{"type":"","id":null},)") +
                       R"("target":{"type":"","id":null},"payload":{"session_id":")" + id + R"("}})");
  }

  std::filesystem::path commands() const { return env.root / "session-commands.jsonl"; }
  std::filesystem::path events() const { return env.root / "session-events.jsonl"; }

  // Appends a command for the session program.
  void tell_session(const nlohmann::json& command) const {
    std::ofstream(commands(), std::ios::app) << command.dump() << "\n";
  }
  // The session program's first event named `name` that matches `pred`;
  // waits (real time, polling every `poll`, about 30 s in all); null when
  // none came.
  nlohmann::json session_event(const std::string& name,
                               const std::function<bool(const nlohmann::json&)>& pred = {},
                               std::chrono::microseconds poll = std::chrono::milliseconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream in(read_text(events()));
      for (std::string line; std::getline(in, line);) {
        auto e = nlohmann::json::parse(line, nullptr, false);
        if (e.is_object() && e["event"] == name && (!pred || pred(e))) return e;
      }
      std::this_thread::sleep_for(poll);
    }
    return nullptr;
  }

  ExecutorEnv env;
  std::unique_ptr<quillory::test::FakeBackend> backend;
};

}  // namespace manager_test
