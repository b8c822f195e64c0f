// A client's join round trip over the real session pipe socket, against a
// bare gRPC echo over the same kind of Unix socket, in one run.
//
// Join: the client starts a ClientConnection call, sends its
// ClientConnectionInfo, the recording controller approves at once, and the
// approval comes back. The client is gRPC's asynchronous API with a
// completion-queue thread of its own (support::AsyncClient), which notes when
// the answer arrived, so no application thread's wake-up is in the figures.
//
// Yardstick: the same client on one echo stream kept open, a message of the
// same size there and back (write -> reply). Further lines, each against the
// same yardstick, take the join's way apart: the asynchronous client's first
// message on a new call (what a new stream costs gRPC alone); the echo
// answered from a worker thread of the echo server's, on the open stream and
// on a new call (a hop to an application thread and back, which the host
// takes to reach its session logic on the runtime); an echo through the
// host's own gRPC bridge with nothing behind it, on a new call; and the echo
// as the blocking client drives it on a new call (the yardstick of earlier
// figures). Rounds are interleaved.
//
// Per round, "reply" is the message round trip (write -> answer, call
// already started). Goal: join reply within 1.5x of the open-stream echo.
//
//   join_roundtrip_bench [rounds=2000] [warmup=100]
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <sys/socket.h>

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
#include "platform/grpc_server_bridge.h"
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

std::optional<Sample> join_round(support::AsyncClient& client, const std::shared_ptr<grpc::Channel>& ch,
                                 const std::string& client_id, const std::string& session_id,
                                 const std::string& approval) {
  auto times = support::timed_async_round(client, ch, std::string(session::kClientConnectionPath),
                                          conn_info(client_id, session_id), approval);
  if (!times) std::fprintf(stderr, "join %s: no approval\n", client_id.c_str());
  return times;
}

// The host's gRPC bridge with nothing behind it: every call's messages are
// written back by a coroutine on the runtime, over one end of a socket pair.
class BridgeEcho {
 public:
  explicit BridgeEcho(platform::Runtime& rt) {
    auto ex = rt.executor();
    server_ = std::make_unique<platform::grpc_server::GrpcServer>(
        [ex](std::unique_ptr<platform::grpc_server::ServerCall> call) {
          platform::spawn(ex, serve(std::move(call)), "bench", "bridge echo");
        });
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    platform::pipe::Socket served(ex);
    served.assign(platform::asio::local::stream_protocol(), fds[0]);
    server_->add_connection(std::move(served));
    channel_ = grpc::CreateInsecureChannelFromFd("bridge-echo", fds[1]);  // owns fds[1]
  }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  static platform::awaitable<void> serve(std::unique_ptr<platform::grpc_server::ServerCall> call) {
    for (;;) {
      auto m = co_await call->read();
      if (!m || !*m) break;
      if (!co_await call->write(std::move(**m))) break;
    }
    call->finish(grpc::Status::OK);
  }
  std::unique_ptr<platform::grpc_server::GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// --- figures ---

void line(const char* what, const std::vector<double>& v, const support::Stats& yard) {
  const auto st = support::stats(v);
  std::printf("%-44s %10.1f %10.1f %9.2fx %9.2fx\n", what, st.median, st.p99, st.median / yard.median,
              st.p99 / yard.p99);
}

std::vector<double> field(const std::vector<Sample>& v, double Sample::*f) {
  std::vector<double> out;
  for (auto& s : v) out.push_back(s.*f);
  return out;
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
  support::AsyncClient client;
  support::AsyncEchoStream echo_stream(client, echo_ch);
  support::AsyncEchoStream hop_stream(client, echo_ch, support::EchoServer::kHopMethod);
  BridgeEcho bridge_echo(*rt);
  if (!echo_stream.started() || !hop_stream.started()) {
    std::fprintf(stderr, "the echo streams did not start\n");
    return 1;
  }
  std::vector<Sample> join, blocking, fresh, hop_new, bridged;
  std::vector<double> open, hop;
  join.reserve(static_cast<std::size_t>(rounds));
  for (int i = -warmup; i < rounds; ++i) {
    // Interleaved, so all see the same machine load.
    auto j = join_round(client, join_ch, "c" + std::to_string(i + warmup), session_id, approval);
    auto e = echo_stream.round(payload);
    auto b = support::echo_round(echo_ch, payload);
    auto n = support::timed_async_round(client, echo_ch, support::EchoServer::kMethod, payload, payload);
    auto h = hop_stream.round(payload);
    auto hn = support::timed_async_round(client, echo_ch, support::EchoServer::kHopMethod, payload, payload);
    auto g = support::timed_async_round(client, bridge_echo.channel(), "/bench.Bridge/Echo", payload, payload);
    if (!j || !e || !b || !n || !h || !hn || !g) {
      std::fprintf(stderr, "round %d failed (%s)\n", i,
                   !j ? "join" : !e ? "open-stream echo" : !b ? "blocking echo" : !n ? "new-call echo" : !h || !hn ? "hop echo" : "bridge echo");
      return 1;
    }
    if (i < 0) continue;
    join.push_back(*j);
    open.push_back(*e);
    blocking.push_back(*b);
    fresh.push_back(*n);
    hop.push_back(*h);
    hop_new.push_back(*hn);
    bridged.push_back(*g);
  }

  const auto yard = support::stats(open);
  std::printf("join round trip vs bare gRPC echo over Unix sockets, %d rounds (%d warm-up)\n", rounds, warmup);
  std::printf("%-44s %10s %10s %10s %10s\n", "", "median us", "p99 us", "x echo", "x echo p99");
  line("join reply (write -> approval)", field(join, &Sample::reply_us), yard);
  line("echo, open stream, async (the yardstick)", open, yard);
  line("echo, new call, async (write -> reply)", field(fresh, &Sample::reply_us), yard);
  line("echo, open stream, answered after a hop", hop, yard);
  line("echo, new call, answered after a hop", field(hop_new, &Sample::reply_us), yard);
  line("echo through the host's bridge, new call", field(bridged, &Sample::reply_us), yard);
  line("echo, new call, blocking client (reply)", field(blocking, &Sample::reply_us), yard);
  std::printf("goal: join reply within 1.5x of the open-stream echo (median)\n");
  std::printf("approvals decided: %zu\n", controller->count("on_client_connect"));
  std::fflush(stdout);

  server.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Calls of the stopped server may still be finishing on the runtime.
  std::_Exit(0);
}
