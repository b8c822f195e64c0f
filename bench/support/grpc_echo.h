#pragma once
// A bare gRPC echo over a Unix socket, the yardstick for the benchmarks that
// time the host's own calls: a generic server that writes back every message
// it reads, and a blocking client call of raw bytes. No test framework;
// header-only.
//
//   bench_support::EchoServer server(dir + "/echo.sock");
//   auto channel = bench_support::unix_channel(dir + "/echo.sock");
//   auto t = bench_support::echo_round(channel, payload);  // t->call_us, t->reply_us
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// "unix:<path>"; gRPC reads the target as a URI, so the path's own "%" is escaped.
inline std::string unix_target(const std::string& path) {
  std::string target = "unix:";
  for (char c : path) {
    if (c == '%')
      target += "%25";
    else
      target += c;
  }
  return target;
}

// A channel to a Unix socket that reconnects quickly while the server comes up.
inline std::shared_ptr<grpc::Channel> unix_channel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 10);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel(unix_target(path), grpc::InsecureChannelCredentials(), args);
}

// Serves every method on `socket_path`: each message read is written back;
// the call ends when the client closes its side.
class EchoServer {
 public:
  static constexpr const char* kMethod = "/bench.Echo/Echo";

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
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { StartRead(&buf_); }
    void OnReadDone(bool ok) override {
      if (ok)
        StartWrite(&buf_);
      else
        Finish(grpc::Status::OK);
    }
    void OnWriteDone(bool ok) override {
      if (ok)
        StartRead(&buf_);
      else
        Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer buf_;
  };
  class Service final : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      return new Reactor;
    }
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
};

// One bidirectional call of raw bytes on a completion queue of its own; every
// step blocks until it completes. Destroying it cancels the call.
class RawCall {
 public:
  RawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
          std::chrono::seconds deadline = std::chrono::seconds(20)) {
    grpc::GenericStub stub(channel);
    ctx_.set_wait_for_ready(true);
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
    stream_ = stub.PrepareCall(&ctx_, method, &cq_);
    stream_->StartCall(tag());
    started_ = wait();
  }
  ~RawCall() {
    ctx_.TryCancel();
    if (!finished_) (void)finish();
    cq_.Shutdown();
    void* t = nullptr;
    bool ok = false;
    while (cq_.Next(&t, &ok)) {
    }
  }
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  bool started() const { return started_; }
  bool write(const std::string& bytes) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buf(&slice, 1);
    stream_->Write(buf, tag());
    return wait();
  }
  bool writes_done() {
    stream_->WritesDone(tag());
    return wait();
  }
  // The next message, or nothing once the server has ended its side.
  std::optional<std::string> read() {
    grpc::ByteBuffer buf;
    stream_->Read(&buf, tag());
    if (!wait()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    (void)buf.Dump(&slices);
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  grpc::Status finish() {
    finished_ = true;
    grpc::Status status;
    stream_->Finish(&status, tag());
    (void)wait();
    return status;
  }

 private:
  void* tag() { return this; }
  bool wait() {
    void* t = nullptr;
    bool ok = false;
    return cq_.Next(&t, &ok) && ok;
  }

  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  bool started_ = false;
  bool finished_ = false;
};

// One echo round on a new call over a warm channel, in microseconds:
// `call_us` from starting the call to the reply (a new stream plus one
// message there and back), `reply_us` from writing the message to the reply
// (one message there and back on an open stream).
struct EchoTimes {
  double call_us = 0;
  double reply_us = 0;
};

inline std::optional<EchoTimes> echo_round(const std::shared_ptr<grpc::Channel>& channel,
                                           const std::string& payload) {
  using Clock = std::chrono::steady_clock;
  const auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  const auto t0 = Clock::now();
  RawCall call(channel, EchoServer::kMethod);
  if (!call.started()) return std::nullopt;
  const auto t1 = Clock::now();
  if (!call.write(payload)) return std::nullopt;
  const auto reply = call.read();
  const auto t2 = Clock::now();
  if (reply != payload) return std::nullopt;
  // Leave as a client does: close our side and read the end.
  (void)call.writes_done();
  while (call.read()) {
  }
  (void)call.finish();
  return EchoTimes{us(t2 - t0), us(t2 - t1)};
}

}  // namespace bench_support
