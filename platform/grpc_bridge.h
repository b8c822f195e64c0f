#pragma once
// The one place where gRPC callback-API completions become awaitables.
//
// gRPC runs reactors on its own threads. A reactor here only records what
// happened (headers, a message, the end) in a shared state under a mutex and
// wakes the parked coroutine; the coroutine side reads top-down:
//
//   auto call = co_await grpc_bridge::start_server_streaming<Req, Resp>(...);
//   while (auto item = co_await (*call)->read()) { if (!*item) break; ... }
//
// Dropping the call object (or cancel()) cancels the call
// (ClientContext::TryCancel). The reactor keeps the state alive until gRPC's
// OnDone, so the ClientContext outlives the call as gRPC requires.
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
#include "platform/handover.h"
#include "platform/runtime.h"
#include "platform/wake_gate.h"
#include "platform/wait_queue.h"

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

// Called once, on a gRPC thread, with the status the call ended with, before
// the reader sees the end. It must not drop the last reference to a channel
// (see Reactor::OnDone).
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
  // thread, or the short thread of Reactor::OnDone) with no visible order
  // after the other holders' last use, and read as a use-after-free. The
  // order is real (the count is acquire-release); dropping the last
  // reference here, in our own code, shows it.
  std::shared_ptr<grpc::Channel> channel;
  FinishHook on_finish;
  std::mutex mu;
  std::deque<Response> messages;
  bool headers = false;              // the server answered with its headers
  std::optional<grpc::Status> end;   // first end wins (decode error or OnDone)
  platform::detail::WaitQueue<> waiters;
  // The reactor, as the key of the order announced to the thread sanitizer
  // (platform/handover.h); set before the call starts, never dereferenced.
  const void* reactor = nullptr;
  grpc::ClientContext ctx;

  // Caller holds mu.
  void wake_all() {
    for (auto& w : waiters.take_all()) w.wake();
  }
};

template <class Request, class Response>
class Reactor final : public grpc::ClientBidiReactor<Request, grpc::ByteBuffer> {
 public:
  Reactor(std::shared_ptr<CallState<Response>> s, Request req, asio::any_io_executor ex)
      : s_(std::move(s)), req_(std::move(req)), ex_(base_executor(std::move(ex))), gate_(wake_gate(ex_)) {
    s_->reactor = this;
  }

  void start(grpc::TemplatedGenericStub<Request, grpc::ByteBuffer>& stub, const std::string& method) {
    {
      GrpcSetUp set_up;  // gRPC's call object and its completion tags
      stub.PrepareBidiStreamingCall(&s_->ctx, method, grpc::StubOptions(), this);
    }
    // Everything set so far is read by the reactions, on gRPC's threads.
    hand_over(this);
    // A server-streaming call on the wire: one request, then half-close.
    this->StartWriteLast(&req_, grpc::WriteOptions());
    this->StartRead(&buf_);
    this->StartCall();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    Reaction r(this);
    if (!ok) return;  // OnDone brings the status
    std::lock_guard lock(s_->mu);
    s_->headers = true;
    s_->wake_all();
  }

  void OnReadDone(bool ok) override {
    Reaction r(this);
    if (!ok) return;  // the stream is over; OnDone follows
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
    hand_over(this);
    this->StartRead(&buf_);
  }

  void OnDone(const grpc::Status& status) override {
    take_over(this);  // after every other reaction
    grpc::Status final_status;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->end) s_->end = status;
      final_status = *s_->end;
      s_->wake_all();
    }
    if (s_->on_finish) s_->on_finish(final_status);
    // The reactor holds the call's state, and through it possibly the last
    // reference to the channel. A channel destroyed on gRPC's own callback
    // thread tears down the completion queue that thread is serving, so the
    // reactor is let go on the runtime instead (or wherever the runtime
    // destroys its pending work).
    std::unique_ptr<Reactor> self(this);
    if (gate_->pass([&] { asio::post(ex_, [self = std::move(self)] {}); })) return;
    // The runtime is gone (the program is quitting): a short thread of its
    // own lets it go instead, which needs nothing that may be gone by then.
    std::thread([self = std::move(self)] {}).detach();
  }

 private:
  std::shared_ptr<CallState<Response>> s_;
  Request req_;
  // The runtime's base executor, not the caller's strand: it may be let go
  // after its context is gone, which a strand's own state does not survive.
  asio::any_io_executor ex_;
  std::shared_ptr<WakeGate> gate_;  // of ex_'s context: OnDone comes from a gRPC thread
  grpc::ByteBuffer buf_;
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
    hand_over(s_->reactor);  // gRPC runs OnDone on its own thread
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
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::CallState<Response>>();
  state->channel = channel;
  state->decode = std::move(decode);
  state->on_finish = std::move(on_finish);
  grpc::TemplatedGenericStub<Request, grpc::ByteBuffer> stub(channel);
  auto* reactor = new detail::Reactor<Request, Response>(state, std::move(request), ex);  // freed after OnDone
  reactor->start(stub, method);
  auto call = std::make_unique<ClientReadCall<Response>>(std::move(state));
  auto started = co_await call->wait_started();
  if (!started) co_return std::unexpected(started.error());
  co_return std::move(call);
}

}  // namespace platform::grpc_bridge
