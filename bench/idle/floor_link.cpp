// The idle floor of the host's links: the least a program can hold open that
// does what the host does at rest. One gRPC channel over a connected Unix
// socket to the executor (as the executor client makes it) and one TLS
// WebSocket to the backend, read on one thread. Nothing of ours beyond the
// pipe-name rule: the figures are what the libraries cost.
//
//   idle_floor_link EXECUTOR_PIPE_NAME wss://HOST:PORT/PATH CA_FILE
//
// Prints "READY" once both are up, then holds them until killed.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "platform/local_socket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror(("connect " + path).c_str());
    std::exit(1);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s EXECUTOR_PIPE_NAME wss://HOST:PORT/PATH CA_FILE\n", argv[0]);
    return 2;
  }
  // gRPC: a channel made over a connected descriptor has its transport at
  // once (and no connectivity state to wait for).
  auto channel = grpc::CreateInsecureChannelFromFd("localhost", connect_unix(platform::pipe::socket_path(argv[1])));

  std::smatch m;
  const std::string url = argv[2];
  if (!std::regex_match(url, m, std::regex(R"(wss://([^:/]+):(\d+)(/.*)?)"))) {
    std::fprintf(stderr, "not a wss:// URL: %s\n", argv[2]);
    return 2;
  }
  const std::string host = m[1], port = m[2], path = m[3].length() ? std::string(m[3]) : "/";
  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(argv[3]);
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, tls);
    asio::connect(beast::get_lowest_layer(ws), tcp::resolver(io).resolve(host, port));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer floor");
    }));
    ws.handshake(host + ":" + port, path);
    std::puts("READY");
    std::fflush(stdout);
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf);
      buf.clear();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "websocket: %s\n", e.what());
    return 1;
  }
}
