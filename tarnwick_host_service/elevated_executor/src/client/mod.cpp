#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/async_mutex.h"
#include "platform/grpc_local.h"

namespace elevated_executor::client {
namespace {

// Never dialled: it only gives requests their scheme (plain HTTP/2) and
// authority; the bytes go over the pipe.
constexpr const char* kPlaceholderAuthority = "localhost:50051";
constexpr const char* kStartServiceMethod = "/executor.Executor/StartService";

// One HTTP/2 connection over one pipe. gRPC channels made from a descriptor
// have no connectivity state (asking for it aborts), so a duplicate of the
// descriptor is kept to notice that the executor hung up before the next call.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  int watch_fd = -1;

  ~Connection() {
    if (watch_fd >= 0) ::close(watch_fd);
  }
  bool peer_gone() const {
    pollfd p{watch_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
};

std::expected<executor::StartServiceResponse, std::string> decode(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  if (!buf.Dump(&slices).ok()) return std::unexpected("failed to decode StartServiceResponse: unreadable message");
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return decode_start_service_response(bytes);
}

}  // namespace

struct ExecutorClient::Shared {
  explicit Shared(std::string p) : pipe(std::move(p)) {}
  const std::string pipe;
  std::mutex mu;
  std::shared_ptr<Connection> conn;  // empty once known to be gone
  platform::AsyncMutex<> reconnecting;  // one reconnect at a time
};

std::string ExecutorClientError::to_string() const {
  struct Printer {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const TransportError& e) const { return fmt::format("TransportError({})", e.message); }
    std::string operator()(const IoError& e) const { return fmt::format("IoError({})", e.code.message()); }
  };
  return std::visit(Printer{}, v_);
}

platform::awaitable<std::expected<platform::pipe::Socket, platform::error_code>> connect_executor_pipe(
    std::string pipe, std::chrono::milliseconds busy_retry) {
  co_return co_await platform::pipe::connect(std::move(pipe), busy_retry);
}

platform::awaitable<std::expected<platform::pipe::Socket, platform::error_code>> connect_executor_pipe(
    std::string pipe) {
  return connect_executor_pipe(std::move(pipe), std::chrono::milliseconds(100));
}

namespace {

// Opens the pipe and starts the HTTP/2 connection over it. It returns once the
// socket is connected: the server side of a Unix socket exists only while the
// executor listens, and the HTTP/2 preface goes out at once on the new
// channel, so a separate round trip would add nothing but a request the
// executor does not expect.
platform::awaitable<std::expected<std::shared_ptr<Connection>, ExecutorClientError>> open_connection(
    const std::string& pipe) {
  auto sock = co_await connect_executor_pipe(pipe);
  if (!sock) co_return std::unexpected(ExecutorClientError(TransportError{sock.error().message()}));
  platform::error_code ec;
  const int fd = sock->release(ec);  // gRPC owns the descriptor from here on
  if (ec) co_return std::unexpected(ExecutorClientError(TransportError{ec.message()}));
  // gRPC hangs on blocking descriptors.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto conn = std::make_shared<Connection>();
  conn->watch_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (conn->watch_fd < 0) {
    const int e = errno;
    ::close(fd);
    co_return std::unexpected(
        ExecutorClientError(TransportError{platform::error_code(e, boost::system::system_category()).message()}));
  }
  conn->channel = grpc::CreateCustomInsecureChannelFromFd(kPlaceholderAuthority, fd,
                                                          platform::grpc_local::channel_arguments());  // owns fd now
  co_return conn;
}

// The live connection, reconnecting through the pipe when the last one is gone.
platform::awaitable<std::expected<std::shared_ptr<Connection>, ExecutorClientError>> live_connection(
    const std::shared_ptr<ExecutorClient::Shared>& s) {
  auto current = [&]() -> std::shared_ptr<Connection> {
    std::lock_guard lock(s->mu);
    if (s->conn && s->conn->peer_gone()) s->conn.reset();
    return s->conn;
  };
  if (auto c = current()) co_return c;
  auto guard = co_await s->reconnecting.lock();
  if (auto c = current()) co_return c;  // another call reconnected meanwhile
  auto fresh = co_await open_connection(s->pipe);
  if (!fresh) co_return std::unexpected(fresh.error());
  std::lock_guard lock(s->mu);
  s->conn = *fresh;
  co_return *fresh;
}

}  // namespace

platform::awaitable<std::expected<ExecutorClient, ExecutorClientError>> ExecutorClient::connect(std::string pipe) {
  auto shared = std::make_shared<Shared>(std::move(pipe));
  auto conn = co_await open_connection(shared->pipe);
  if (!conn) co_return std::unexpected(conn.error());
  shared->conn = std::move(*conn);
  co_return ExecutorClient(std::move(shared));
}

platform::awaitable<StartServiceResult> ExecutorClient::start_service(executor::StartServiceRequest request) {
  auto conn = co_await live_connection(shared_);
  if (!conn) {
    const auto& v = conn.error().value();
    const std::string text =
        std::holds_alternative<TransportError>(v) ? std::get<TransportError>(v).message : conn.error().to_string();
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", text)));
  }
  // A call that finds the connection gone ends with UNAVAILABLE: forget that
  // connection so the next call opens the pipe again. The hook also keeps the
  // call's channel alive until the call is over, even once it is replaced.
  std::weak_ptr<Shared> weak_shared = shared_;
  auto on_finish = [weak_shared, used = *conn](const grpc::Status& status) {
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return;
    auto s = weak_shared.lock();
    if (!s) return;
    std::shared_ptr<Connection> gone;  // released after the lock
    std::lock_guard lock(s->mu);
    if (s->conn == used) gone = std::exchange(s->conn, nullptr);
  };
  auto call = co_await platform::grpc_bridge::start_server_streaming<executor::StartServiceRequest,
                                                                     executor::StartServiceResponse>(
      (*conn)->channel, kStartServiceMethod, std::move(request), decode, std::move(on_finish));
  if (!call) co_return std::unexpected(call.error());
  co_return std::unique_ptr<StartServiceStream>(std::move(*call));
}

}  // namespace elevated_executor::client
