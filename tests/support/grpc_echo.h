#pragma once
// A bare gRPC echo over a Unix socket, the yardstick for the benchmarks that
// time the host's own calls: a generic server that writes back every message
// it reads, and timed rounds of it. No test framework; header-only.
//
//   support::EchoServer server(dir + "/echo.sock");
//   auto channel = support::unix_channel(dir + "/echo.sock");
//   support::AsyncClient client;
//   support::AsyncEchoStream echo(client, channel);   // one stream, kept open
//   auto us = echo.round(payload);                    // write -> reply
//   auto t = support::timed_async_round(client, channel, method, request, expected);
//
// The yardstick is the asynchronous client on an open stream: its operations
// come back on a completion-queue thread that notes the time, so no
// application thread's wake-up is in the figures. The blocking client
// (echo_round, RawCall) waits on its queue from the calling thread and costs
// several times more per round.
#include <grpcpp/generic/async_generic_service.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>
#include <utility>

#include "platform/handover.h"
#include "raw_call.h"
#include "worker_thread.h"

namespace support {

// Serves every method on `socket_path`: each message read is written back;
// the call ends when the client closes its side. Calls of kHopMethod are
// answered from a worker thread of the server's own instead of gRPC's: what
// one hop to an application thread and back costs a server.
class EchoServer {
 public:
  static constexpr const char* kMethod = "/bench.Echo/Echo";
  static constexpr const char* kHopMethod = "/bench.Echo/EchoAfterHop";

  explicit EchoServer(const std::string& socket_path) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(unix_target(socket_path), grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~EchoServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool serving() const { return server_ != nullptr; }

 private:
  // Drives its stream directly instead of through the reactor's Start*
  // calls. Those queue what is asked before gRPC binds the stream, and gRPC
  // starts the queued operations before it publishes the stream, under a
  // lock of its own that the thread sanitizer cannot see (it is in an
  // uninstrumented library): a reaction could end the call before the
  // publication is seen, and the reactor's deletion read as a race with it.
  // Starting the first read in the bind itself, after handing over, keeps
  // every step in an order the sanitizer sees (platform/handover.h).
  class Reactor final : public grpc::ServerGenericBidiReactor {
    using Stream = grpc::ServerCallbackReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

   public:
    explicit Reactor(WorkerThread* worker) : worker_(worker) {}

    void OnReadDone(bool ok) override {
      platform::Reaction r(this);
      if (ok && worker_) {
        worker_->post([this] {
          platform::Reaction w(this);
          stream_->Write(&buf_, grpc::WriteOptions());
        });
      } else if (ok) {
        stream_->Write(&buf_, grpc::WriteOptions());
      } else {
        stream_->Finish(grpc::Status::OK);
      }
    }
    void OnWriteDone(bool ok) override {
      platform::Reaction r(this);
      if (ok)
        stream_->Read(&buf_);
      else
        stream_->Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      platform::take_over(this);
      delete this;
    }

   private:
    // Called by gRPC, once, on the thread that set up the call, before any
    // reaction.
    void InternalBindStream(Stream* stream) override {
      stream_ = stream;
      platform::hand_over(this);  // nothing of this object is touched below
      stream->Read(&buf_);
    }

    WorkerThread* worker_;  // null: answered on gRPC's thread
    Stream* stream_ = nullptr;
    grpc::ByteBuffer buf_;
  };
  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(WorkerThread& worker) : worker_(worker) {}

   private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(ctx->method() == kHopMethod ? &worker_ : nullptr);
    }
    WorkerThread& worker_;
  };

  WorkerThread worker_;  // outlives the server, whose calls post to it
  Service service_{worker_};
  std::unique_ptr<grpc::Server> server_;
};

// The times of one round, in microseconds: `call_us` from starting the call
// to the reply (a new stream plus one message there and back), `reply_us`
// from writing the message to the reply (one message there and back on an
// open stream).
struct RoundTimes {
  double call_us = 0;
  double reply_us = 0;
};

// Median and 99th percentile of a sample.
struct Stats {
  double median = 0, p99 = 0;
};

inline Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto p99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1;
  return {v[v.size() / 2], v[std::min(p99, v.size() - 1)]};
}

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// One round of `method` on a new call over a warm channel: `request` is
// written and the first message read back must equal `expected`; then the
// client leaves by closing its side. Nothing when any step fails.
inline std::optional<RoundTimes> timed_round(const std::shared_ptr<grpc::Channel>& channel,
                                             const std::string& method, const std::string& request,
                                             const std::string& expected) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  RawCall call(channel, method);
  if (!call.started()) return std::nullopt;
  const auto t1 = Clock::now();
  if (!call.write(request)) return std::nullopt;
  const auto reply = call.read();
  const auto t2 = Clock::now();
  if (reply != expected) return std::nullopt;
  (void)call.writes_done();
  while (call.read()) {
  }
  (void)call.finish();
  return RoundTimes{micros(t2 - t0), micros(t2 - t1)};
}

inline std::optional<RoundTimes> echo_round(const std::shared_ptr<grpc::Channel>& channel,
                                            const std::string& payload) {
  return timed_round(channel, EchoServer::kMethod, payload, payload);
}

// --- the asynchronous client ---

// gRPC's asynchronous API with a completion-queue thread of its own, which
// notes when each operation came back. Operations are started from the
// caller's thread; run() waits for one.
class AsyncClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Op {
    std::promise<bool> ok;
    Clock::time_point at;  // when it came back, on the queue's thread
  };

  AsyncClient() : thread_([this] { drive(); }) {}
  ~AsyncClient() {
    cq_.Shutdown();
    thread_.join();
  }
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  grpc::CompletionQueue* cq() { return &cq_; }

 private:
  void drive() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      auto* op = static_cast<Op*>(tag);
      op->at = Clock::now();
      op->ok.set_value(ok);
    }
  }

  grpc::CompletionQueue cq_;  // before the thread that drives it
  std::thread thread_;
};

// One call of the asynchronous client whose messages are raw bytes.
class AsyncCall {
 public:
  using Clock = AsyncClient::Clock;

  // `corked`: the call's headers wait for its first message and go out with
  // it, so nothing waits for the start (a new call timed from its start).
  AsyncCall(AsyncClient& client, const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
            bool corked = false) {
    grpc::GenericStub stub(channel);
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ctx_.set_wait_for_ready(true);
    ctx_.set_initial_metadata_corked(corked);
    rw_ = stub.PrepareCall(&ctx_, method, client.cq());
    if (corked) {
      rw_->StartCall(nullptr);  // nothing goes out yet, nothing comes back
      started_ = true;
    } else {
      started_ = wait([&](void* tag) { rw_->StartCall(tag); }).first;
    }
  }
  ~AsyncCall() {
    if (finished_) return;
    ctx_.TryCancel();
    (void)finish();
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;

  bool started() const { return started_; }

  // One message there and back: the read is asked for before the write goes
  // out, so the reply is seen the moment it arrives. The reply (nothing if
  // the call broke) and the microseconds from the write to its arrival.
  // `arrived`, when given, receives the moment the reply came.
  std::optional<std::pair<std::string, double>> exchange(const std::string& bytes,
                                                         Clock::time_point* arrived = nullptr) {
    grpc::ByteBuffer in;
    AsyncClient::Op read;
    auto read_done = read.ok.get_future();
    rw_->Read(&in, &read);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer out(&slice, 1);
    AsyncClient::Op write;
    auto write_done = write.ok.get_future();
    const auto sent = Clock::now();
    rw_->Write(out, &write);
    const bool wrote = write_done.get();
    const bool got = read_done.get();
    const auto at = read.at;
    if (!wrote || !got) return std::nullopt;
    if (arrived) *arrived = at;
    return std::make_pair(text(in), std::chrono::duration<double, std::micro>(at - sent).count());
  }

  // Closes the client's side and reads what is left; the call's status.
  grpc::Status close() {
    (void)wait([&](void* tag) { rw_->WritesDone(tag); });
    for (;;) {
      grpc::ByteBuffer in;
      if (!wait([&](void* tag) { rw_->Read(&in, tag); }).first) break;
    }
    return finish();
  }

 private:
  template <class F>
  std::pair<bool, Clock::time_point> wait(F&& start) {
    AsyncClient::Op op;
    auto done = op.ok.get_future();
    start(static_cast<void*>(&op));
    const bool ok = done.get();
    return {ok, op.at};
  }
  grpc::Status finish() {
    finished_ = true;
    grpc::Status st;
    (void)wait([&](void* tag) { rw_->Finish(&st, tag); });
    return st;
  }
  static std::string text(const grpc::ByteBuffer& bb) {
    std::vector<grpc::Slice> slices;
    (void)bb.Dump(&slices);
    std::string out;
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }

  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  bool started_ = false;
  bool finished_ = false;
};

// The yardstick: one echo stream kept open; each round one message there and
// back (write -> reply, in microseconds), nothing when the stream broke.
class AsyncEchoStream {
 public:
  AsyncEchoStream(AsyncClient& client, const std::shared_ptr<grpc::Channel>& channel,
                  const std::string& method = EchoServer::kMethod)
      : call_(client, channel, method) {}
  bool started() const { return call_.started(); }
  std::optional<double> round(const std::string& payload) {
    auto r = call_.exchange(payload);
    if (!r || r->first != payload) return std::nullopt;
    return r->second;
  }

 private:
  AsyncCall call_;
};

// One new call of `method` on the asynchronous client, timed from its start
// to the reply: the headers go out with the request (corked), so no wait for
// the start on an application thread is in it. Microseconds, or nothing.
inline std::optional<double> timed_async_call(AsyncClient& client, const std::shared_ptr<grpc::Channel>& channel,
                                              const std::string& method, const std::string& request,
                                              const std::string& expected) {
  const auto t0 = AsyncClient::Clock::now();
  AsyncCall call(client, channel, method, true);
  AsyncClient::Clock::time_point arrived;
  auto r = call.exchange(request, &arrived);
  if (!r || r->first != expected) return std::nullopt;
  const double us = micros(arrived - t0);
  (void)call.close();
  return us;
}

// One round of `method` on a new call of the asynchronous client:
// `reply_us` from the write (call started) to the reply; `call_us` from
// starting the call to the reply, which includes a wait for the start on the
// calling thread (timed_async_call has none).
inline std::optional<RoundTimes> timed_async_round(AsyncClient& client, const std::shared_ptr<grpc::Channel>& channel,
                                                   const std::string& method, const std::string& request,
                                                   const std::string& expected) {
  const auto t0 = AsyncClient::Clock::now();
  AsyncCall call(client, channel, method);
  if (!call.started()) return std::nullopt;
  const auto t1 = AsyncClient::Clock::now();
  auto r = call.exchange(request);
  if (!r || r->first != expected) return std::nullopt;
  const double started_us = micros(t1 - t0);
  (void)call.close();
  return RoundTimes{started_us + r->second, r->second};
}

}  // namespace support
