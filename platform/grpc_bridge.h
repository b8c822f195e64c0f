#pragma once
// The one place where gRPC client completions become awaitables.
//
// A call's operations come back on the process's client queue thread
// (platform/grpc_queue.h), which only records what happened (headers, a
// message, the end) in a shared state under a mutex and wakes the parked
// coroutine; the coroutine side reads top-down:
//
//   auto call = co_await grpc_bridge::start_server_streaming<Req, Resp>(...);
//   while (auto item = co_await (*call)->read()) { if (!*item) break; ... }
//
// Dropping the call object (or cancel()) cancels the call
// (ClientContext::TryCancel). gRPC's side of the call keeps the state alive
// until its status and every operation are back, so the ClientContext
// outlives the call as gRPC requires.
//
// Messages are read eagerly (one read always in flight) and buffered: the
// streams carried here are short reports, and eager reading means the end of
// the call is seen even when nobody is reading.
//
// Responses arrive as raw bytes and go through a caller-given decoder, so a
// malformed message ends the stream with an error status that says what was
// wrong, instead of gRPC's silent end of stream.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // protobuf requests
#include <grpcpp/support/byte_buffer.h>

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/asio.h"
#include "platform/grpc_queue.h"
#include "platform/handover.h"
#include "platform/runtime.h"
#include "platform/wait_queue.h"

// Whether a client call's answer came as trailers alone (no headers before
// the status): libgrpc's own test, which its callback API makes when it
// reports the headers, and not in its public headers.
bool grpc_call_is_trailers_only(const grpc_call* call);

namespace platform::grpc_bridge {

// One read: a message, the normal end (empty), or the error status that ended
// the call.
template <class Response>
using ReadResult = std::expected<std::optional<Response>, grpc::Status>;

// A stream of responses. Destroying it cancels the call behind it.
template <class Response>
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // The next message or the end; after the end every read repeats it.
  // Cancellable (throws operation_aborted); nothing is lost then.
  virtual awaitable<ReadResult<Response>> read() = 0;
  // Cancels the call; reads then see the end the framework reports.
  virtual void cancel() = 0;
};

// Turns a received message into a Response, or an error text.
template <class Response>
using Decoder = std::function<std::expected<Response, std::string>(const grpc::ByteBuffer&)>;

// Called once, on the client queue thread, with the status the call ended
// with, before the reader sees the end.
using FinishHook = std::function<void(const grpc::Status&)>;

namespace detail {

template <class Response>
struct CallState {
  // Declared before ctx so they outlive it: the hook may hold the channel.
  Decoder<Response> decode;
  // The call's own reference to its channel, dropped only after ctx's. The
  // context holds one too, but lets it go inside libgrpc++, whose atomic
  // count the thread sanitizer cannot see: were that the last reference, the
  // channel would be freed on the thread that lets the call go (a runtime
  // thread, or the queue's thread) with no visible order after the other
  // holders' last use, and read as a use-after-free. The order is real (the
  // count is acquire-release); dropping the last reference here, in our own
  // code, shows it.
  std::shared_ptr<grpc::Channel> channel;
  FinishHook on_finish;
  std::mutex mu;
  std::deque<Response> messages;
  bool headers = false;              // the server answered with its headers
  std::optional<grpc::Status> end;   // first end wins (decode error or the call's status)
  platform::detail::WaitQueue<> waiters;
  // The call's operations, as the key of the order announced to the thread
  // sanitizer (platform/handover.h); set before the call starts, never
  // dereferenced.
  const void* rpc = nullptr;
  grpc::ClientContext ctx;

  // Caller holds mu.
  void wake_all() {
    for (auto& w : waiters.take_all()) w.wake();
  }
};

// gRPC's side of one call on the process's client queue
// (platform/grpc_queue.h): its operations come back on the queue's thread,
// which only records what happened in the call's state. It deletes itself
// once the call's status and every operation are back.
template <class Request, class Response>
class Rpc {
  enum class Op { Start, Write, Headers, Read, Finish };
  using Stream = grpc::ClientAsyncReaderWriter<Request, grpc::ByteBuffer>;

  struct OpTag final : grpc_queue::Tag {
    OpTag(Rpc* rpc, Op op) : rpc(rpc), op(op) {}
    void done(bool ok) override {
      auto self = std::unique_ptr<OpTag>(this);
      rpc->completed(op, ok);
    }
    Rpc* rpc;
    Op op;
  };

 public:
  Rpc(std::shared_ptr<CallState<Response>> s, Request req) : s_(std::move(s)), req_(std::move(req)) {
    s_->rpc = this;
  }

  void start(grpc::TemplatedGenericStub<Request, grpc::ByteBuffer>& stub, const std::string& method) {
    std::lock_guard ol(op_mu_);
    {
      GrpcSetUp set_up;  // gRPC's call object and its operation sets
      stream_ = stub.PrepareCall(&s_->ctx, method, &grpc_queue::client_queue());
    }
    // A server-streaming call on the wire: one request, then half-close,
    // once the start is out (it sends the headers through the write's own
    // operation set). Reads wait for the server's headers: each would
    // otherwise ask for them again.
    start_locked(Op::Start, [&](void* tag) { stream_->StartCall(tag); });
    start_locked(Op::Headers, [&](void* tag) { stream_->ReadInitialMetadata(tag); });
  }

 private:
  // Caller holds op_mu_.
  template <class F>
  void start_locked(Op op, F&& start) {
    ++in_flight_;
    hand_over(this);  // what is set so far is read on the queue's thread
    start(grpc_queue::make_tag<OpTag>(this, op));
  }

  void completed(Op op, bool ok) {
    Reaction r(this);
    std::unique_lock ol(op_mu_);
    --in_flight_;
    switch (op) {
      case Op::Start:
        if (ok) start_locked(Op::Write, [&](void* tag) { stream_->WriteLast(req_, grpc::WriteOptions(), tag); });
        break;  // else the call ends with its status
      case Op::Write:
        break;
      case Op::Headers:
        // A call refused at once sends its status with no headers before it.
        if (ok && !grpc_call_is_trailers_only(s_->ctx.c_call())) {
          std::lock_guard lock(s_->mu);
          s_->headers = true;
          s_->wake_all();
          start_locked(Op::Read, [&](void* tag) { stream_->Read(&buf_, tag); });
        }
        start_locked(Op::Finish, [&](void* tag) { stream_->Finish(&status_, tag); });
        break;
      case Op::Read:
        if (ok) read_done();
        break;  // else the stream is over; the status follows
      case Op::Finish:
        finished_ = true;
        break;
    }
    if (!finished_ || in_flight_ > 0) return;
    ol.unlock();
    done();
  }

  // Caller holds op_mu_.
  void read_done() {
    auto msg = s_->decode(buf_);
    buf_.Clear();
    if (!msg) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->end) s_->end = grpc::Status(grpc::StatusCode::INTERNAL, msg.error());
        s_->wake_all();
      }
      s_->ctx.TryCancel();
      return;
    }
    {
      std::lock_guard lock(s_->mu);
      s_->messages.push_back(std::move(*msg));
      s_->wake_all();
    }
    start_locked(Op::Read, [&](void* tag) { stream_->Read(&buf_, tag); });
  }

  // The status and every operation are back.
  void done() {
    take_over(this);  // after every other completion
    grpc::Status final_status;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->end) s_->end = status_;
      final_status = *s_->end;
      s_->wake_all();
    }
    if (s_->on_finish) s_->on_finish(final_status);
    // Our own thread, not one of gRPC's: the stream, and with the state
    // possibly the last reference to the channel, can go here.
    delete this;
  }

  std::shared_ptr<CallState<Response>> s_;
  Request req_;
  std::mutex op_mu_;  // the stream's operations and the count below
  std::unique_ptr<Stream> stream_;
  grpc::ByteBuffer buf_;
  grpc::Status status_;
  int in_flight_ = 0;
  bool finished_ = false;
};

}  // namespace detail

// A running client-side server-streaming call.
template <class Response>
class ClientReadCall final : public ReadStream<Response> {
 public:
  explicit ClientReadCall(std::shared_ptr<detail::CallState<Response>> s) : s_(std::move(s)) {}
  ~ClientReadCall() override { cancel(); }
  ClientReadCall(const ClientReadCall&) = delete;
  ClientReadCall& operator=(const ClientReadCall&) = delete;

  awaitable<ReadResult<Response>> read() override {
    auto s = s_;
    for (;;) {
      co_await platform::detail::park(
          s->mu, s->waiters, 0, [&] { return !s->messages.empty() || s->end.has_value(); }, [](bool) {});
      // Every event wakes every waiter (the headers too, which can come after
      // the first message), so a wake is only a hint: look again.
      std::lock_guard lock(s->mu);
      if (!s->messages.empty()) {
        Response r = std::move(s->messages.front());
        s->messages.pop_front();
        co_return std::optional<Response>(std::move(r));
      }
      if (!s->end) continue;
      if (s->end->ok()) co_return std::optional<Response>();
      co_return std::unexpected(*s->end);
    }
  }

  void cancel() override {
    hand_over(s_->rpc);  // the call's end is seen on the queue's thread
    s_->ctx.TryCancel();
  }

  // Waits until the server has sent its headers (the call is accepted) or the
  // call has ended; the ending status when it ended with an error first.
  awaitable<std::expected<void, grpc::Status>> wait_started() {
    auto s = s_;
    // A message means the server answered, even before its headers are seen.
    auto answered = [&] { return s->headers || !s->messages.empty() || s->end.has_value(); };
    for (;;) {
      co_await platform::detail::park(s->mu, s->waiters, 0, answered, [](bool) {});
      std::lock_guard lock(s->mu);
      if (!answered()) continue;  // a wake is only a hint
      if (!s->headers && s->messages.empty() && !s->end->ok()) co_return std::unexpected(*s->end);
      co_return std::expected<void, grpc::Status>();
    }
  }

 private:
  std::shared_ptr<detail::CallState<Response>> s_;
};

// Starts `method` ("/pkg.Service/Method") on `channel` with `request`, and
// waits until the server accepted it (sent its headers) or refused it (ended
// the call with an error status, returned here). Cancelling the waiting
// coroutine cancels the call.
template <class Request, class Response>
awaitable<std::expected<std::unique_ptr<ClientReadCall<Response>>, grpc::Status>> start_server_streaming(
    std::shared_ptr<grpc::Channel> channel, std::string method, Request request, Decoder<Response> decode,
    FinishHook on_finish) {
  auto state = std::make_shared<detail::CallState<Response>>();
  state->channel = channel;
  state->decode = std::move(decode);
  state->on_finish = std::move(on_finish);
  grpc::TemplatedGenericStub<Request, grpc::ByteBuffer> stub(channel);
  auto* rpc = new detail::Rpc<Request, Response>(state, std::move(request));  // deletes itself at the end
  rpc->start(stub, method);
  auto call = std::make_unique<ClientReadCall<Response>>(std::move(state));
  auto started = co_await call->wait_started();
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(call);
}

}  // namespace platform::grpc_bridge
