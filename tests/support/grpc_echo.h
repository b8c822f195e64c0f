#pragma once
// A bare gRPC echo over a Unix socket, the yardstick for the benchmarks that
// time the host's own calls: a generic server that writes back every message
// it reads, and one timed round of it. No test framework; header-only.
//
//   support::EchoServer server(dir + "/echo.sock");
//   auto channel = support::unix_channel(dir + "/echo.sock");
//   auto t = support::echo_round(channel, payload);  // t->call_us, t->reply_us
#include <grpcpp/generic/async_generic_service.h>

#include <algorithm>
#include <cmath>

#include "platform/handover.h"
#include "raw_call.h"

namespace support {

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
    void OnReadDone(bool ok) override {
      platform::Reaction r(this);
      if (ok)
        stream_->Write(&buf_, grpc::WriteOptions());
      else
        stream_->Finish(grpc::Status::OK);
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

    Stream* stream_ = nullptr;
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

}  // namespace support
