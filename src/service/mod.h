#pragma once
// The host service manager: registers the shared state of the host service,
// starts, stops and restarts the host service (the HostService handle held in
// ServiceStatus), and runs the compatibility check that makes sure the
// executor service runs and the session program can run on this machine.
//
// Every operation takes the application handle; all but setup_service_state
// run as tasks on the runtime. None holds two of ServiceStatus,
// PendingApprovals and HostState at once, or one across an emit or a tray
// refresh.
#include <chrono>
#include <memory>
#include <string>

#include "platform/asio.h"
#include "platform/result.h"
#include "src/service/app_context.h"
#include "src/service/executor_service.h"
#include "src/service/status.h"

namespace elevated_executor::client {
class ExecutorApi;
}

namespace vexaloft_host_v2_lib::service {

// --- lifecycle ---

// Registers, in order, ExecutorConfig and SessionConfig (from the plug-in
// settings "executor" and "session"), an empty ServiceStatus, a new HostState
// and an empty PendingApprovals. Errors: "executor not configured",
// "session not configured" or the settings reader's text.
platform::Result<void> setup_service_state(AppContext& app);

// Loads the host configuration, connects an executor client and starts a
// host service with a new controller. Touches no shared state; the caller
// stores the handle. The error is the first failing step's text.
platform::awaitable<platform::Result<std::unique_ptr<HostServiceHandle>>> start_host_service(
    std::shared_ptr<AppContext> app);

// Command: starts a host service unless one is held; true on success.
platform::awaitable<platform::Result<bool>> start_service(std::shared_ptr<AppContext> app);
// Stops a held host service and clears everything that belonged to it
// (waiting clients are turned away); nothing when none is held.
platform::awaitable<void> stop_service(std::shared_ptr<AppContext> app);
// Drops the held host service (if any) and starts a new one from a fresh
// reading of the host configuration. On failure none runs.
platform::awaitable<platform::Result<void>> restart_service(std::shared_ptr<AppContext> app);
// Command: whether a host service is held.
platform::awaitable<bool> service_status(std::shared_ptr<AppContext> app);

// --- compatibility check ---

inline constexpr int kVerifyAttempts = 3;
inline constexpr std::chrono::seconds kVerifyTimeLimit{60};
inline constexpr std::chrono::seconds kVerifyPause{3};

// Makes sure the executor service is installed and running (elevated start
// or install when it is not); writes its steps to "executor-status.log".
platform::awaitable<platform::Result<void>> ensure_service_running(
    std::shared_ptr<AppContext> app, executor_service::ExecutorServiceDeps deps);

// "TarnWick.exe" in the resource folder, without a leading "\\?\".
platform::Result<std::string> resolve_session_executable(AppContext& app);

// Has the executor run `program` with the single argument "verify" and
// follows its states: success when it exits with 0 (or the stream ends
// without an outcome). Destroying the call cancels it.
platform::awaitable<platform::Result<void>> run_verification(elevated_executor::client::ExecutorApi& client,
                                                             std::string program);

// Command: 0 when the session program runs on this machine, after up to
// three attempts of at most 60 s each, 3 s apart; otherwise the last error.
// Timed by service_clock(app).
platform::awaitable<platform::Result<int>> verify_compatibility(
    std::shared_ptr<AppContext> app, executor_service::ExecutorServiceDeps deps);

// With the system's dependencies. (Overloads, not default arguments: g++ 12
// destroys a coroutine's default-argument temporary twice.)
inline platform::awaitable<platform::Result<void>> ensure_service_running(std::shared_ptr<AppContext> app) {
  executor_service::ExecutorServiceDeps deps;
  return ensure_service_running(std::move(app), std::move(deps));
}
inline platform::awaitable<platform::Result<int>> verify_compatibility(std::shared_ptr<AppContext> app) {
  executor_service::ExecutorServiceDeps deps;
  return verify_compatibility(std::move(app), std::move(deps));
}

}  // namespace vexaloft_host_v2_lib::service
