#pragma once
// An in-process ExecutorApi: records each request and answers from a script
// (a refusal status, or a stream whose reports the test pushes).
#include <deque>
#include <mutex>

#include "platform/bounded_channel.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

namespace fakes {

namespace ec = elevated_executor::client;
using Report = platform::grpc_bridge::ReadResult<executor::StartServiceResponse>;

class ScriptedStream final : public ec::StartServiceStream {
 public:
  explicit ScriptedStream(platform::BoundedReceiver<Report> rx) : rx_(std::move(rx)) {}
  platform::awaitable<Report> read() override {
    if (end_) co_return *end_;
    auto r = co_await rx_.receive();
    if (!r) r = Report(std::nullopt);  // the test let go of the stream: normal end
    if (!*r || !**r) end_ = *r;
    co_return std::move(*r);
  }
  void cancel() override {}

 private:
  platform::BoundedReceiver<Report> rx_;
  std::optional<Report> end_;
};

class FakeExecutorApi final : public ec::ExecutorApi {
 public:
  // Every later call is refused with `status` (until streams() is used).
  void refuse_with(grpc::Status status) {
    std::lock_guard l(mu_);
    refusal_ = std::move(status);
  }
  // Every later call yields a stream; its sender is kept for the test.
  void answer_with_streams() {
    std::lock_guard l(mu_);
    refusal_.reset();
  }
  std::vector<executor::StartServiceRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The sender of the n-th stream (0-based), once that call was made.
  std::optional<platform::BoundedSender<Report>> stream(std::size_t n) const {
    std::lock_guard l(mu_);
    if (n >= senders_.size()) return std::nullopt;
    return senders_[n];
  }

  platform::awaitable<ec::StartServiceResult> start_service(executor::StartServiceRequest request) override {
    std::lock_guard l(mu_);
    requests_.push_back(std::move(request));
    if (refusal_) co_return std::unexpected(*refusal_);
    auto [tx, rx] = platform::make_bounded_channel<Report>(64);
    senders_.push_back(std::move(tx));
    co_return std::make_unique<ScriptedStream>(std::move(rx));
  }

 private:
  mutable std::mutex mu_;
  std::optional<grpc::Status> refusal_;
  std::vector<executor::StartServiceRequest> requests_;
  std::vector<platform::BoundedSender<Report>> senders_;
};

inline Report state_report(int state) {
  executor::StartServiceResponse r;
  r.set_state(static_cast<executor::ServiceState>(state));
  return Report(std::optional(r));
}

}  // namespace fakes
