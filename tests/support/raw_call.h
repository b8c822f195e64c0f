#pragma once
// A blocking gRPC client whose messages are raw bytes, over a Unix socket:
// tests send exact wire bytes with it and benchmarks drive calls with it.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support {

// gRPC reads the target as a URI: the path's own "%" must be escaped.
inline std::string unix_target(const std::string& socket_path) {
  std::string target = "unix:";
  for (char c : socket_path) target += c == '%' ? std::string("%25") : std::string(1, c);
  return target;
}

// Quick reconnects: a caller may reach a server that is just going away or
// not yet listening.
inline std::shared_ptr<grpc::Channel> unix_channel(const std::string& socket_path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 10);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel(unix_target(socket_path), grpc::InsecureChannelCredentials(), args);
}

// One bidirectional call whose messages are raw bytes; every step blocks.
class RawCall {
 public:
  // On a channel of its own.
  RawCall(const std::string& socket_path, const std::string& method)
      : RawCall(unix_channel(socket_path), method) {}
  // With its messages compressed by `compression` (and named so in the
  // call's "grpc-encoding" header).
  RawCall(const std::string& socket_path, const std::string& method, grpc_compression_algorithm compression)
      : RawCall(unix_channel(socket_path), method, compression) {}
  RawCall(std::shared_ptr<grpc::Channel> channel, const std::string& method,
          grpc_compression_algorithm compression = GRPC_COMPRESS_NONE)
      : channel_(std::move(channel)) {
    grpc::GenericStub stub(channel_);
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ctx_.set_wait_for_ready(true);  // the server may still be between bind and listen
    ctx_.set_compression_algorithm(compression);
    rw_ = stub.PrepareCall(&ctx_, method, &cq_);
    rw_->StartCall(this);
    started_ = next();
  }
  ~RawCall() {
    ctx_.TryCancel();
    if (!finished_) finish();
    cq_.Shutdown();
    void* t;
    bool ok;
    while (cq_.Next(&t, &ok)) {
    }
  }
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  bool started() const { return started_; }
  bool write(const std::string& bytes) {
    grpc::Slice s(bytes);
    grpc::ByteBuffer bb(&s, 1);
    rw_->Write(bb, this);
    return next();
  }
  bool writes_done() {
    rw_->WritesDone(this);
    return next();
  }
  std::optional<std::string> read() {
    grpc::ByteBuffer bb;
    rw_->Read(&bb, this);
    if (!next()) return std::nullopt;
    std::vector<grpc::Slice> slices;
    (void)bb.Dump(&slices);
    std::string out;
    for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
  }
  grpc::Status finish() {
    finished_ = true;
    grpc::Status st;
    rw_->Finish(&st, this);
    next();
    return st;
  }

 private:
  bool next() {
    void* t;
    bool ok = false;
    cq_.Next(&t, &ok);
    return ok;
  }
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace support
