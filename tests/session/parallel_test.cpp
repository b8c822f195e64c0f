// Sessions are served in parallel: one session's handler stuck in a slow,
// thread-holding step (a credential-store read) leaves the others answering.
#include <future>
#include <thread>

#include "session_fixture.h"

namespace session_test {
namespace {

// The first token request holds its runtime thread until released.
class StuckTokenController final : public fakes::RecordingController {
 public:
  Async<std::string> get_auth_token() override {
    if (!taken_.exchange(true)) {
      entered_.set_value();
      (void)release_.wait_for(std::chrono::seconds(30));
    }
    co_return co_await RecordingController::get_auth_token();
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_promise_.set_value(); }

 private:
  std::atomic<bool> taken_{false};
  std::promise<void> entered_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

std::string init_for(const std::string& id) {
  std::string field = std::string(1, '\x0A') + char(id.size()) + id;
  return std::string(1, '\x0A') + char(field.size()) + field;
}

TEST_F(SessionHostTest, OneStuckSessionHandlerDoesNotHoldUpAnother) {
  auto controller = std::make_shared<StuckTokenController>();
  auto entered = controller->entered();
  // Both servers are started from inside one task, as the session manager's
  // supervisors are: on that task's strand.
  platform::asio::any_io_executor parent = platform::asio::make_strand(rt_.executor());
  const std::string pipe_a = "\\\\.\\pipe\\t\\a", pipe_b = "\\\\.\\pipe\\t\\b";
  std::optional<session::SessionHostIPCServer> a, b;
  a.emplace(session::SessionHostIPCServer::start(
      parent, {pipe_a, false}, session::SessionIpcHandler::create("a", controller, std::nullopt)));
  b.emplace(session::SessionHostIPCServer::start(
      parent, {pipe_b, false}, session::SessionIpcHandler::create("b", controller, std::nullopt)));
  const auto path_a = platform::pipe::socket_path(pipe_a), path_b = platform::pipe::socket_path(pipe_b);
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(path_a) && std::filesystem::exists(path_b); }));

  // Session a's handler gets stuck in its token request.
  std::optional<std::string> reply_a;
  std::thread client_a([&] {
    RawCall call(path_a, std::string(session::kSessionServiceConnectPath));
    if (call.write(init_for("a"))) reply_a = call.read();
  });
  const bool stuck = entered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;

  // Session b is answered meanwhile.
  std::optional<std::string> reply_b;
  if (stuck) {
    RawCall call(path_b, std::string(session::kSessionServiceConnectPath));
    if (call.write(init_for("b"))) reply_b = call.read();
  }
  controller->release();
  client_a.join();
  EXPECT_TRUE(stuck);
  EXPECT_TRUE(reply_b) << "session b was not answered while a's handler was stuck";
  EXPECT_TRUE(reply_a);

  // The servers' tasks hold the controller to their end.
  std::weak_ptr<StuckTokenController> held = controller;
  controller.reset();
  a.reset();
  b.reset();
  EXPECT_TRUE(support::eventually([&] { return held.expired(); }));
}

}  // namespace
}  // namespace session_test
