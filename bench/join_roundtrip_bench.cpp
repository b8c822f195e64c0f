// A client's join round trip over the real session pipe socket, against a
// bare gRPC bidirectional echo over the same kind of Unix socket, in one run.
//
// Join: the client side starts a ClientConnection call, sends its
// ClientConnectionInfo, the recording controller approves at once, and the
// approval comes back. Echo: a new call on a tiny generic echo server, one
// message of the same size sent and returned. Both are driven the same way
// (a new call per round on a warm channel, rounds interleaved), so the
// ratio shows what the session host adds on top of gRPC itself.
//
// Per round, "reply" is the message round trip (first write -> first read,
// call already started) and "call" is the whole call up to the reply
// (start -> first read). Goal: join within 1.3x of echo.
//
//   join_roundtrip_bench [rounds=2000] [warmup=100]
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recording_controller.h"
#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "session/ipc.h"
#include "session/protocol.h"
#include "session/server.h"
#include "support/grpc_echo.h"

namespace {

namespace session = TarnWickV2::session;
using namespace std::chrono_literals;

using support::unix_channel;

// --- one round of each ---

using Sample = support::RoundTimes;

// A ClientConnectionRequest carrying ClientConnectionInfo{id, session_id}.
std::string conn_info(const std::string& id, const std::string& session_id) {
  auto field = [](int key, const std::string& s) {
    return std::string(1, static_cast<char>(key)) + static_cast<char>(s.size()) + s;
  };
  return field(0x0A, field(0x0A, id) + field(0x12, session_id));
}

std::optional<Sample> join_round(const std::shared_ptr<grpc::Channel>& ch, const std::string& client_id,
                                 const std::string& session_id, const std::string& approval) {
  auto times = support::timed_round(ch, std::string(session::kClientConnectionPath),
                                    conn_info(client_id, session_id), approval);
  if (!times) std::fprintf(stderr, "join %s: no approval\n", client_id.c_str());
  return times;
}

// --- figures ---

void report(const char* what, const std::vector<Sample>& join, const std::vector<Sample>& echo,
            double Sample::*field) {
  std::vector<double> j, e;
  for (auto& s : join) j.push_back(s.*field);
  for (auto& s : echo) e.push_back(s.*field);
  const auto js = support::stats(j), es = support::stats(e);
  std::printf("%-6s join: median %8.1f us  p99 %8.1f us\n", what, js.median, js.p99);
  std::printf("%-6s echo: median %8.1f us  p99 %8.1f us\n", what, es.median, es.p99);
  std::printf("%-6s join/echo: median %.2fx  p99 %.2fx\n", what, js.median / es.median, js.p99 / es.p99);
}

bool wait_exists(const std::string& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int warmup = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
  if (!std::getenv("QUILLORY_LOG")) platform::log::set_filter("warn");  // a log line per join would dominate

  char tmpl[] = "/tmp/qjoin-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("QUILLORY_PIPE_ROOT", (dir + "/p").c_str(), 1);

  // The session host's pipe server with the handler of session "s1"; the
  // controller approves every client at once.
  auto* rt = new platform::Runtime(2);  // outlives the calls still finishing on it
  const std::string session_id = "s1";
  const std::string pipe_name = R"(\\.\pipe\bench\s1)";
  auto controller = std::make_shared<fakes::RecordingController>();
  auto handler = session::SessionIpcHandler::create(session_id, controller, std::nullopt);
  std::optional<session::SessionHostIPCServer> server;
  server.emplace(session::SessionHostIPCServer::start(rt->executor(), {pipe_name, false}, handler));
  const auto session_socket = platform::pipe::socket_path(pipe_name);
  if (!wait_exists(session_socket)) {
    std::fprintf(stderr, "session pipe server did not bind %s\n", session_socket.c_str());
    return 1;
  }

  // The echo server, on a socket in the same place.
  const auto echo_socket = dir + "/echo.sock";
  support::EchoServer echo_server(echo_socket);
  if (!echo_server.serving()) {
    std::fprintf(stderr, "echo server did not start on %s\n", echo_socket.c_str());
    return 1;
  }

  session::ClientConnectionResponse approved;
  approved.payload = session::ClientApproval{true, "Connection approved"};
  const auto approval = session::encode(approved);
  const auto payload = conn_info("c0000000", session_id);

  auto join_ch = unix_channel(session_socket);
  auto echo_ch = unix_channel(echo_socket);
  std::vector<Sample> join, echo;
  join.reserve(static_cast<std::size_t>(rounds));
  echo.reserve(static_cast<std::size_t>(rounds));
  for (int i = -warmup; i < rounds; ++i) {
    // Interleaved, so both see the same machine load.
    auto j = join_round(join_ch, "c" + std::to_string(i + warmup), session_id, approval);
    auto e = support::echo_round(echo_ch, payload);
    if (!j || !e) {
      std::fprintf(stderr, "round %d failed (%s)\n", i, !j ? "join" : "echo");
      return 1;
    }
    if (i < 0) continue;
    join.push_back(*j);
    echo.push_back(*e);
  }

  std::printf("join round trip vs bare gRPC echo over Unix sockets, %d rounds (%d warm-up)\n", rounds, warmup);
  report("reply", join, echo, &Sample::reply_us);
  report("call", join, echo, &Sample::call_us);
  std::printf("approvals decided: %zu\n", controller->count("on_client_connect"));
  std::fflush(stdout);

  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Calls of the stopped server may still be finishing on the runtime.
  std::_Exit(0);
}
