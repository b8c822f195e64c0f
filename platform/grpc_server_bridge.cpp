#include "platform/grpc_server_bridge.h"

#include <grpc/compression.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/handover.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/wait_queue.h"

// The encoding named by a server call's "grpc-encoding" header. libgrpc takes
// that header out of the client metadata the call shows; it exports this
// reader of it, declared in none of its public headers.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace platform::grpc_server {

namespace detail {

class Reactor;

// Shared by the reactor (until OnDone) and the ServerCall.
// Two locks: `op_mu` (recursive, in case gRPC runs a reaction inline) guards
// the reactor pointer and every call into gRPC; `mu` guards what coroutines
// wait for and is never held while calling into gRPC. Order: op_mu, then mu.
struct CallState {
  std::recursive_mutex op_mu;
  Reactor* reactor = nullptr;  // null after OnDone
  grpc::CallbackServerContext* ctx = nullptr;
  std::mutex mu;
  std::string method;
  bool read_pending = false;  // a gRPC read is in flight (guarded by op_mu)
  std::deque<std::string> messages;
  std::optional<grpc::Status> end;  // OK = end of the request stream
  bool finished = false;
  std::optional<OneshotSender<bool>> write_done;
  platform::detail::WaitQueue<> readers;

  void wake_readers() {
    for (auto& w : readers.take_all()) w.wake();
  }
};

// Drives its stream itself rather than through the reactor's Start* calls.
// Those keep what is asked before gRPC binds the stream in a backlog, which
// gRPC starts and clears in the bind under a lock of its own, unseen by the
// thread sanitizer (libgrpc is not instrumented): the reactor's deletion on
// another thread then reads as racing with the bind. Our own backlog, under
// op_mu, keeps every step in an order the sanitizer sees.
class Reactor final : public grpc::ServerGenericBidiReactor {
  using Stream = grpc::ServerCallbackReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

 public:
  Reactor(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<CallState> s) : s_(std::move(s)) {
    s_->reactor = this;
    s_->ctx = ctx;
    s_->method = ctx->method();
    // The first request is asked for at once (started by the bind, on
    // gRPC's thread): waiting for the serving coroutine's first read would
    // put a hop to the runtime and back in front of every call's first
    // message.
    std::lock_guard ol(s_->op_mu);
    start_read_locked();
  }

  // Callers of the *_locked functions hold s_->op_mu.
  void start_read_locked() {
    s_->read_pending = true;
    if (!stream_) {
      read_wanted_ = true;
      return;
    }
    hand_over(this);
    stream_->Read(&in_);
  }
  void start_write_locked(std::string bytes) {
    grpc::Slice slice(std::move(bytes));
    out_ = grpc::ByteBuffer(&slice, 1);
    if (!stream_) {
      write_wanted_ = true;
      return;
    }
    hand_over(this);
    stream_->Write(&out_, grpc::WriteOptions());
  }
  void finish_locked(const grpc::Status& st) {
    if (s_->finished) return;
    s_->finished = true;
    if (!stream_) {
      finish_wanted_ = st;
      return;
    }
    hand_over(this);
    stream_->Finish(st);
  }

  // The next read is not started here but by the coroutine's next read():
  // started now, it would make gRPC send a flow-control update of its own
  // just before the coroutine's reply instead of with it.
  void OnReadDone(bool ok) override {
    Reaction r(this);
    std::lock_guard ol(s_->op_mu);
    s_->read_pending = false;
    if (ok) {
      std::string bytes;
      std::vector<grpc::Slice> slices;
      if (in_.Dump(&slices).ok())
        for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      in_.Clear();
      {
        std::lock_guard l(s_->mu);
        s_->messages.push_back(std::move(bytes));
        s_->wake_readers();
      }
      return;
    }
    // A failed read is the client's half-close unless the call broke.
    const bool cancelled = s_->ctx->IsCancelled();
    std::lock_guard l(s_->mu);
    if (!s_->end)
      s_->end = cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled") : grpc::Status::OK;
    s_->wake_readers();
  }

  void OnWriteDone(bool ok) override {
    Reaction r(this);
    std::optional<OneshotSender<bool>> done;
    {
      std::lock_guard l(s_->mu);
      done = std::exchange(s_->write_done, std::nullopt);
    }
    if (done) done->send(ok);
  }

  void OnCancel() override {
    Reaction r(this);
    std::lock_guard ol(s_->op_mu);
    {
      std::lock_guard l(s_->mu);
      if (!s_->end) s_->end = grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled");
      s_->wake_readers();
    }
    // Finish it ourselves, so that shutdown never waits for a busy coroutine.
    finish_locked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    take_over(this);  // after every other reaction
    {
      std::lock_guard ol(s_->op_mu);
      s_->reactor = nullptr;
      s_->ctx = nullptr;
      s_->finished = true;
      std::lock_guard l(s_->mu);
      if (!s_->end) s_->end = grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
      s_->write_done.reset();
      s_->wake_readers();
    }
    delete this;
  }

 private:
  // Called by gRPC, once, before any reaction; starts what was asked so far
  // in the order it was asked.
  void InternalBindStream(Stream* stream) override {
    std::lock_guard ol(s_->op_mu);
    stream_ = stream;
    hand_over(this);
    if (std::exchange(read_wanted_, false)) stream_->Read(&in_);
    if (std::exchange(write_wanted_, false)) stream_->Write(&out_, grpc::WriteOptions());
    if (auto st = std::exchange(finish_wanted_, std::nullopt)) stream_->Finish(*st);
  }

  std::shared_ptr<CallState> s_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  // Guarded by s_->op_mu.
  Stream* stream_ = nullptr;
  bool read_wanted_ = false;
  bool write_wanted_ = false;
  std::optional<grpc::Status> finish_wanted_;
};

}  // namespace detail

ServerCall::ServerCall(std::shared_ptr<detail::CallState> s) : s_(std::move(s)) {}

ServerCall::~ServerCall() { finish(grpc::Status::CANCELLED); }

const std::string& ServerCall::method() const { return s_->method; }

std::string ServerCall::peer() const {
  std::lock_guard l(s_->op_mu);
  return s_->ctx ? s_->ctx->peer() : std::string();
}

awaitable<ServerCall::ReadResult> ServerCall::read() {
  auto s = s_;
  {
    // Asks gRPC for the next request unless one is buffered or on its way.
    std::lock_guard ol(s->op_mu);
    bool wanted;
    {
      std::lock_guard l(s->mu);
      wanted = s->messages.empty() && !s->end;
    }
    if (wanted && !s->read_pending && s->reactor && !s->finished) s->reactor->start_read_locked();
  }
  // One branch of a race must leave the message buffered if it loses.
  co_await platform::detail::park_to_take(s->mu, s->readers, 0,
                                          [&] { return !s->messages.empty() || s->end.has_value(); });
  std::lock_guard l(s->mu);
  if (!s->messages.empty()) {
    auto m = std::move(s->messages.front());
    s->messages.pop_front();
    co_return std::optional<std::string>(std::move(m));
  }
  if (s->end->ok()) co_return std::optional<std::string>();
  co_return std::unexpected(*s->end);
}

awaitable<bool> ServerCall::write(std::string bytes) {
  std::optional<OneshotReceiver<bool>> rx;
  {
    std::lock_guard ol(s_->op_mu);
    if (!s_->reactor || s_->finished) co_return false;
    auto [tx, r] = make_oneshot<bool>();
    {
      std::lock_guard l(s_->mu);
      s_->write_done.emplace(std::move(tx));
    }
    rx.emplace(std::move(r));
    s_->reactor->start_write_locked(std::move(bytes));
  }
  auto ok = co_await rx->receive();
  co_return ok.value_or(false);
}

void ServerCall::finish(const grpc::Status& status) {
  std::lock_guard ol(s_->op_mu);
  if (s_->reactor) s_->reactor->finish_locked(status);
  s_->finished = true;
}

namespace {

// Requests are read as sent: a call whose messages come compressed is
// refused before its handler sees it.
std::optional<grpc::Status> refuse_compressed(grpc::GenericCallbackServerContext* ctx) {
  const grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(ctx->c_call());
  if (algorithm == GRPC_COMPRESS_NONE) return std::nullopt;
  const char* name = nullptr;
  if (!grpc_compression_algorithm_name(algorithm, &name)) name = "unknown";
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      std::string("Content is compressed with `") + name + "` which isn't supported");
}

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(CallHandler h) : handler_(std::move(h)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // gRPC's thread: the service was made and published on another (see GrpcServer).
    take_over(this);
    auto state = std::make_shared<detail::CallState>();
    auto* reactor = new detail::Reactor(ctx, state);
    auto call = std::make_unique<ServerCall>(std::move(state));
    if (auto refusal = refuse_compressed(ctx)) {
      call->finish(*refusal);
      return reactor;
    }
    // Called under the lock, so release_handler() never frees it mid-call;
    // once released, the call is cancelled by dropping it.
    std::lock_guard l(mu_);
    if (handler_) handler_(std::move(call));
    return reactor;
  }

  // Takes the handler out; the caller destroys it where it chooses.
  CallHandler release_handler() {
    std::lock_guard l(mu_);
    return std::exchange(handler_, nullptr);
  }

 private:
  std::mutex mu_;
  CallHandler handler_;
};

}  // namespace

struct GrpcServer::Impl {
  Service service;
  std::unique_ptr<grpc::Server> server;
  std::once_flag shut;
  explicit Impl(CallHandler h) : service(std::move(h)) {}
};

GrpcServer::GrpcServer(CallHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&impl_->service);
  // gRPC publishes the service to its threads inside libgrpc, unseen by the
  // thread sanitizer: state the order for its CreateReactor.
  hand_over(&impl_->service);
  impl_->server = builder.BuildAndStart();
}

GrpcServer::~GrpcServer() { shutdown(std::chrono::milliseconds(0)); }

void GrpcServer::add_connection(pipe::Socket socket) {
  error_code ec;
  const int fd = socket.release(ec);
  if (ec || fd < 0) return;
  grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

void GrpcServer::shutdown(std::chrono::milliseconds grace) {
  std::call_once(impl_->shut, [&] {
    impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
    impl_->server->Wait();
  });
}

awaitable<void> shutdown_async(std::shared_ptr<GrpcServer> server, std::chrono::milliseconds grace) {
  // The shutdown thread may end after this task, and after the runtime if
  // that is going away: it must not be the one to free the call handler,
  // which typically holds the runtime's executors (a strand freed after its
  // io_context is a use after free). So the handler is released here, on the
  // runtime, also when this task is dropped mid-wait.
  struct ReleaseHandler {
    GrpcServer::Impl& impl;
    ~ReleaseHandler() { auto handler = impl.service.release_handler(); }
  } release{*server->impl_};
  // Polled rather than woken by the thread: a wake sent from there could
  // reach the runtime while it is being torn down.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([server, grace, done] {
    server->shutdown(grace);
    done->store(true);
  }).detach();
  while (!done->load()) co_await sleep_for(std::chrono::milliseconds(10));
}

}  // namespace platform::grpc_server
