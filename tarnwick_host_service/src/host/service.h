#pragma once
// The host service: the handle of a running backend link and its one
// background task, the connection task. Starting builds the session table
// and launches the task; the task connects to the backend, joins, syncs the
// sessions and runs the command loop, and after a failed attempt or a lost
// connection tries again after RECONNECT_DELAY, until the handle is dropped or
// the controller says not to reconnect.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/controller.h"
#include "host/sync.h"
#include "host/types.h"
#include "platform/asio.h"
#include "platform/cancel_signal.h"
#include "platform/clock.h"
#include "platform/https.h"
#include "platform/result.h"
#include "platform/websocket.h"
#include "session/manager.h"

namespace elevated_executor::client {
class ExecutorApi;
}

namespace TarnWickV2::host {

inline constexpr std::chrono::seconds RECONNECT_DELAY{5};

struct HostServiceConfig {
  std::string endpoint = std::string(kDefaultBackendEndpoint);
  std::optional<std::string> http_endpoint;
  std::string session_bin_path = "TarnWick.exe";
  std::vector<std::string> session_bin_args;
  std::string session_pipe_prefix = R"(\\.\pipe\tarnwick\sessions\)";
  std::optional<std::string> session_endpoint_template;
  ExecutionMode executor_mode = ExecutionMode::Normal;
  bool verify_client = true;
};

// The error of HostService::start: "Connection error: {}".
struct HostServiceError {
  std::string message;
  std::string text() const { return "Connection error: " + message; }
};

using ExecutorHandle = std::shared_ptr<elevated_executor::client::ExecutorApi>;

// Where the backend link meets the outside world; every member has a real
// default, and tests replace them with fakes.
struct HostServiceSeams {
  std::shared_ptr<platform::Clock> clock;      // default: the steady clock
  // default: the platform WebSocket client (bounded opening and close)
  std::shared_ptr<platform::WebSocketConnector> ws;
  std::shared_ptr<platform::HttpClient> http;  // default: the platform HTTPS client
  std::chrono::milliseconds active_sessions_timeout = ACTIVE_SESSIONS_TIMEOUT;
  // Builds the session table; default: a SessionManager over the executor.
  std::function<std::shared_ptr<session::SessionTable>(ExecutorHandle, std::shared_ptr<HostController>,
                                                       const HostServiceConfig&)>
      make_sessions;
};

// Everything the connection task owns (shared with nobody but the handle's
// controller and session table).
struct ConnectionContext {
  std::shared_ptr<HostController> controller;
  std::string endpoint;
  std::optional<std::string> http_endpoint;
  platform::CancelSignal shutdown;
  std::shared_ptr<session::SessionTable> sessions;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::WebSocketConnector> ws;
  std::shared_ptr<platform::HttpClient> http;
  std::chrono::milliseconds active_sessions_timeout = ACTIVE_SESSIONS_TIMEOUT;
};

// The handle of a running host service. One owner; dropping it stops the
// service (sends the shutdown signal; does not wait for the task).
class HostService {
 public:
  // Builds the session table and spawns the connection task on `ex`; returns
  // at once. Never fails in practice; callers still handle the error.
  static platform::Result<HostService, HostServiceError> start(platform::asio::any_io_executor ex,
                                                               ExecutorHandle executor_client,
                                                               std::shared_ptr<HostController> controller,
                                                               HostServiceConfig config,
                                                               HostServiceSeams seams = {});

  HostService(HostService&& o) noexcept;
  HostService& operator=(HostService&& o) noexcept;
  HostService(const HostService&) = delete;
  HostService& operator=(const HostService&) = delete;
  ~HostService();

  // Logs "Stopping host service" and sends the shutdown signal once.
  void stop();

  const std::shared_ptr<session::SessionTable>& session_manager() const { return session_manager_; }
  const HostServiceConfig& config() const { return config_; }

 private:
  HostService() = default;

  // Declared in reverse order of release (members are destroyed bottom-up):
  // controller, config, executor client, shutdown sender, session table.
  bool live_ = false;  // false once moved from: stop() then does nothing
  std::shared_ptr<session::SessionTable> session_manager_;
  std::optional<platform::CancelSignal> shutdown_sender_;
  ExecutorHandle executor_client_;
  HostServiceConfig config_;
  std::shared_ptr<HostController> controller_;
};

// The connection task's body.
platform::awaitable<void> run_connection_task(ConnectionContext ctx);

// One connection attempt. Success: the task is to end. Error: try again.
platform::awaitable<platform::Result<void>> run_connection(ConnectionContext& ctx);

}  // namespace TarnWickV2::host
