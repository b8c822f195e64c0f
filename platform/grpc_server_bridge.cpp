#include "platform/grpc_server_bridge.h"

#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/grpc_queue.h"
#include "platform/handover.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/wait_queue.h"

namespace platform::grpc_server {

namespace detail {

// What every call of one server shares with it. `closing` guards the start
// of every operation: once the queue is shut down (`closed`) nothing may be
// started on it.
struct ServerShared {
  grpc::AsyncGenericService service;
  grpc::ServerCompletionQueue* cq = nullptr;
  std::shared_mutex closing;
  bool closed = false;
  std::mutex handler_mu;
  CallHandler handler;
};

enum class Op { Request, Done, Read, Write, Finish };

// Shared by the queue's thread (while operations are in flight) and the
// ServerCall. Two locks: `op_mu` guards gRPC's call (`rpc`) and every
// operation started on it; `mu` guards what coroutines wait for and is never
// held while calling into gRPC. Order: op_mu, then mu.
struct CallState : std::enable_shared_from_this<CallState> {
  // gRPC's side of the call; let go once the call is over and every
  // operation has come back, so a coroutine that keeps its ServerCall does
  // not keep the connection (nor the server's shutdown) waiting.
  struct Rpc {
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    grpc::ByteBuffer in;
    grpc::ByteBuffer out;
  };

  explicit CallState(std::shared_ptr<ServerShared> s) : server(std::move(s)), rpc(std::make_unique<Rpc>()) {}

  std::shared_ptr<ServerShared> server;
  std::recursive_mutex op_mu;
  std::unique_ptr<Rpc> rpc;
  int in_flight = 0;          // operations not back yet
  bool over = false;          // gRPC reported the call done (or never started)
  bool read_pending = false;  // a read is in flight
  bool finished = false;      // Finish started, or nothing more to send
  grpc_queue::Tag* done_tag = nullptr;  // until the call starts

  std::mutex mu;
  std::string method;
  std::deque<std::string> messages;
  std::optional<grpc::Status> end;  // OK = end of the request stream
  std::optional<OneshotSender<bool>> write_done;
  platform::detail::WaitQueue<> readers;

  void wake_readers() {
    for (auto& w : readers.take_all()) w.wake();
  }

  // The tag of one operation: it keeps the call's state alive until it is
  // back. The queue's thread is not known to the thread sanitizer as the
  // one gRPC hands the call to: the order is stated around each operation.
  struct OpTag final : grpc_queue::Tag {
    OpTag(std::shared_ptr<CallState> s, Op op) : s(std::move(s)), op(op) {}
    void done(bool ok) override {
      auto self = std::unique_ptr<OpTag>(this);
      Reaction r(s.get());
      s->completed(op, ok);
    }
    std::shared_ptr<CallState> s;
    Op op;
  };

  // Callers hold op_mu. Runs `start` with a new tag unless the call or the
  // queue is over; false then.
  template <class F>
  bool start_locked(Op op, F&& start) {
    std::shared_lock closing(server->closing);
    if (server->closed || !rpc || over) return false;
    ++in_flight;
    hand_over(this);
    start(grpc_queue::make_tag<OpTag>(shared_from_this(), op));
    return true;
  }

  // Asks gRPC for the next call of the server into this state.
  bool request() {
    std::lock_guard ol(op_mu);
    std::shared_lock closing(server->closing);
    if (server->closed) return false;
    in_flight += 2;
    hand_over(this);
    done_tag = grpc_queue::make_tag<OpTag>(shared_from_this(), Op::Done);
    rpc->ctx.AsyncNotifyWhenDone(done_tag);
    server->service.RequestCall(&rpc->ctx, &rpc->stream, server->cq, server->cq,
                                grpc_queue::make_tag<OpTag>(shared_from_this(), Op::Request));
    return true;
  }

  void start_read_locked() {
    if (read_pending) return;
    if (start_locked(Op::Read, [&](void* tag) { rpc->stream.Read(&rpc->in, tag); })) read_pending = true;
  }
  // False when the write could not start (the call is over).
  bool start_write_locked(std::string bytes) {
    return start_locked(Op::Write, [&](void* tag) {
      grpc::Slice slice(std::move(bytes));
      rpc->out = grpc::ByteBuffer(&slice, 1);
      rpc->stream.Write(rpc->out, tag);
    });
  }
  void finish_locked(const grpc::Status& st) {
    if (finished) return;
    finished = true;
    start_locked(Op::Finish, [&](void* tag) { rpc->stream.Finish(st, tag); });
  }

  // An operation came back (the queue's thread).
  void completed(Op op, bool ok) {
    bool started = false;
    {
      std::lock_guard ol(op_mu);
      --in_flight;
      switch (op) {
        case Op::Request:
          if (ok) {
            started = true;
            done_tag = nullptr;  // gRPC returns it when the call is over
            std::lock_guard l(mu);
            method = rpc->ctx.method();
          } else {
            // The server is shutting down: this call never came, nor will
            // its done tag.
            --in_flight;
            delete std::exchange(done_tag, nullptr);
            end_call_locked(grpc::Status(grpc::StatusCode::CANCELLED, "call ended"));
          }
          break;
        case Op::Done: {
          const bool cancelled = rpc->ctx.IsCancelled();
          end_call_locked(cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled")
                                    : grpc::Status(grpc::StatusCode::CANCELLED, "call ended"));
          break;
        }
        case Op::Read: {
          read_pending = false;
          if (ok) {
            std::string bytes;
            std::vector<grpc::Slice> slices;
            if (rpc->in.Dump(&slices).ok())
              for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
            rpc->in.Clear();
            std::lock_guard l(mu);
            messages.push_back(std::move(bytes));
            wake_readers();
            break;
          }
          // A failed read is the client's half-close unless the call broke.
          const bool broke = grpc_call_failed_before_recv_message(rpc->ctx.c_call()) != 0;
          std::lock_guard l(mu);
          if (!end) end = broke ? grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled") : grpc::Status::OK;
          wake_readers();
          break;
        }
        case Op::Write: {
          std::optional<OneshotSender<bool>> done;
          {
            std::lock_guard l(mu);
            done = std::exchange(write_done, std::nullopt);
          }
          if (done) done->send(ok);
          break;
        }
        case Op::Finish:
          break;
      }
      if (over && in_flight == 0) rpc.reset();
    }
    if (started) on_start();
  }

  // Caller holds op_mu: the call is over; what waits for it ends.
  void end_call_locked(grpc::Status status) {
    over = true;
    finished = true;
    std::lock_guard l(mu);
    if (!end) end = std::move(status);
    write_done.reset();
    wake_readers();
  }

  // A new call: the next one is asked for, the first request read at once
  // (waiting for the serving coroutine's first read would put a hop to the
  // runtime and back in front of every call's first message), and the call
  // handed to the owner.
  void on_start();
};

}  // namespace detail

ServerCall::ServerCall(std::shared_ptr<detail::CallState> s) : s_(std::move(s)) {}

ServerCall::~ServerCall() { finish(grpc::Status::CANCELLED); }

const std::string& ServerCall::method() const { return s_->method; }

std::string ServerCall::peer() const {
  std::lock_guard l(s_->op_mu);
  return s_->rpc ? s_->rpc->ctx.peer() : std::string();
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
    if (wanted) s->start_read_locked();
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
    if (s_->finished) co_return false;
    auto [tx, r] = make_oneshot<bool>();
    {
      std::lock_guard l(s_->mu);
      s_->write_done.emplace(std::move(tx));
    }
    if (!s_->start_write_locked(std::move(bytes))) {
      std::lock_guard l(s_->mu);
      s_->write_done.reset();
      co_return false;
    }
    rx.emplace(std::move(r));
  }
  auto ok = co_await rx->receive();
  co_return ok.value_or(false);
}

void ServerCall::finish(const grpc::Status& status) {
  std::lock_guard ol(s_->op_mu);
  s_->finish_locked(status);
}

void detail::CallState::on_start() {
  // The next call of the server goes into a state of its own.
  std::make_shared<CallState>(server)->request();
  {
    std::lock_guard ol(op_mu);
    start_read_locked();
  }
  auto call = std::make_unique<ServerCall>(shared_from_this());
  // Called under the lock, so release_handler() never frees it mid-call;
  // once released, the call is cancelled by dropping it.
  std::lock_guard l(server->handler_mu);
  if (server->handler) server->handler(std::move(call));
}

struct GrpcServer::Impl {
  std::shared_ptr<detail::ServerShared> shared = std::make_shared<detail::ServerShared>();
  // Declared before the server, which goes first.
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::unique_ptr<grpc::Server> server;
  std::thread driver;
  std::once_flag shut;

  // Takes the handler out; the caller destroys it where it chooses.
  CallHandler release_handler() {
    std::lock_guard l(shared->handler_mu);
    return std::exchange(shared->handler, nullptr);
  }
};

GrpcServer::GrpcServer(CallHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->shared->handler = std::move(handler);
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // local sockets: see platform/grpc_local.h
  builder.RegisterAsyncGenericService(&impl_->shared->service);
  impl_->cq = builder.AddCompletionQueue();
  impl_->server = builder.BuildAndStart();
  impl_->shared->cq = impl_->cq.get();
  std::make_shared<detail::CallState>(impl_->shared)->request();
  impl_->driver = grpc_queue::driver(*impl_->cq, "grpc-server-cq");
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
    // Open calls run until the grace ends, then are cancelled; their
    // operations come back on the queue's thread, which runs until the
    // queue is drained.
    impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
    {
      std::unique_lock closing(impl_->shared->closing);
      impl_->shared->closed = true;
    }
    impl_->cq->Shutdown();
    impl_->driver.join();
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
    ~ReleaseHandler() { auto handler = impl.release_handler(); }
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
