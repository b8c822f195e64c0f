#include "src/service/mod.h"

#include <fmt/format.h>

#include "platform/grpc_status.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "src/service/clients.h"
#include "src/service/controller.h"
#include "src/service/host_config.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"
#include "tarnwick_host_service/src/host/service.h"
#include "tarnwick_host_service/src/session/types.h"

namespace vexaloft_host_v2_lib::service {

namespace {

constexpr const char* kVerifyTarget = "vexaloft_host_v2_lib::service";

namespace client = elevated_executor::client;
namespace es = executor_service;
using TarnWickV2::host::HostService;
using TarnWickV2::host::HostServiceConfig;

// A resolved Windows path may come in the long-path form "\\?\C:\..."; only
// that leading prefix goes, once.
std::string strip_verbatim(std::string text) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// The session table as the client approvals reach it.
class SessionTableControl final : public SessionControl {
 public:
  explicit SessionTableControl(std::shared_ptr<TarnWickV2::session::SessionTable> table)
      : table_(std::move(table)) {}
  platform::awaitable<platform::Result<void>> disconnect_client(std::string session_id, std::string client_id,
                                                                std::string reason) override {
    auto r = co_await table_->disconnect_client(std::move(session_id), std::move(client_id), std::move(reason));
    if (!r) co_return platform::fail(r.error().debug());
    co_return platform::Result<void>();
  }

 private:
  std::shared_ptr<TarnWickV2::session::SessionTable> table_;
};

// The slot's view of a running host service; destroying it stops the service.
class RunningHostService final : public HostServiceHandle {
 public:
  RunningHostService(HostService service, std::uint64_t generation)
      : service_(std::move(service)), generation_(generation) {}
  std::shared_ptr<SessionControl> session_control() override {
    return std::make_shared<SessionTableControl>(service_.session_manager());
  }
  std::uint64_t generation() const override { return generation_; }

 private:
  HostService service_;
  std::uint64_t generation_;
};


// Everything that belonged to a host service that is gone: waiting clients
// are turned away (their channels close), sessions and pending clients leave
// HostState, which records one event and is published.
platform::awaitable<void> clear_service_state(std::shared_ptr<AppContext> app, std::string_view kind,
                                              std::string_view message) {
  co_await required_state<PendingApprovals>(*app)->clear();
  {
    auto state = co_await required_state<SharedHostState>(*app)->write();
    state->sessions.clear();
    state->pending_clients.clear();
    state->connection_state = ConnectionState::Disconnected;
    state->push_event(kind, message);
  }
  co_await emit_status_update(app);
}

}  // namespace

// --- lifecycle ---

platform::Result<void> setup_service_state(AppContext& app) {
  auto executor = app.plugin_setting("executor");
  if (!executor) return platform::fail("executor not configured");
  auto executor_config = read_executor_config(*executor);
  if (!executor_config) return std::unexpected(executor_config.error());
  app.states().manage(std::make_shared<ExecutorConfig>(std::move(*executor_config)));

  auto session = app.plugin_setting("session");
  if (!session) return platform::fail("session not configured");
  auto session_config = read_session_config(*session);
  if (!session_config) return std::unexpected(session_config.error());
  app.states().manage(std::make_shared<SessionConfig>(std::move(*session_config)));

  app.states().manage(std::make_shared<ServiceStatus>());
  app.states().manage(std::make_shared<SharedHostState>(service_clock(app)));
  app.states().manage(std::make_shared<PendingApprovals>());
  return {};
}

platform::awaitable<platform::Result<std::unique_ptr<HostServiceHandle>>> start_host_service(
    std::shared_ptr<AppContext> app) {
  auto executor_config = required_state<ExecutorConfig>(*app);
  auto session_config = required_state<SessionConfig>(*app);

  auto dir = app->resource_dir();
  if (!dir) co_return std::unexpected(dir.error());
  const std::string config_path = strip_verbatim((*dir / executor_config->config).string());

  auto host_config = load_host_config(config_path);
  if (!host_config) co_return std::unexpected(host_config.error());

  auto connected = co_await client::ExecutorClient::connect(executor_config->pipe);
  if (!connected) co_return platform::fail(connected.error().to_string());

  // From here on, reports of any earlier host service change nothing.
  const auto generation = required_state<ServiceStatus>(*app)->next_generation();
  auto controller = std::make_shared<AppHostController>(app, generation);
  HostServiceConfig settings;
  settings.endpoint = host_config->endpoint;
  settings.session_bin_path = host_config->session_bin_path;
  settings.session_bin_args = host_config->session_bin_args;
  settings.session_pipe_prefix = session_config->pipe_prefix;
  settings.http_endpoint = host_config->http_endpoint;
  settings.session_endpoint_template = host_config->session_endpoint_template;
  settings.executor_mode = host_config->executor_mode;
  settings.verify_client = host_config->verify_client;

  // The service outlives this call and its caller's task: it runs on the
  // runtime itself, never inside the caller's strand.
  auto ex = platform::base_executor(co_await platform::asio::this_coro::executor);
  auto started = HostService::start(ex, std::make_shared<client::ExecutorClient>(std::move(*connected)),
                                    std::move(controller), std::move(settings));
  if (!started) co_return platform::fail(started.error().text());
  co_return std::make_unique<RunningHostService>(std::move(*started), generation);
}

platform::awaitable<platform::Result<bool>> start_service(std::shared_ptr<AppContext> app) {
  auto status = required_state<ServiceStatus>(*app);
  if (co_await status->is_running()) co_return true;
  auto handle = co_await start_host_service(app);
  if (!handle) co_return std::unexpected(handle.error());
  co_await status->set_handle(std::move(*handle));
  // "service_running" follows from the controller once the backend join completes.
  co_await app->service_state_changed(std::nullopt);
  co_return true;
}

platform::awaitable<void> stop_service(std::shared_ptr<AppContext> app) {
  auto status = required_state<ServiceStatus>(*app);
  if (!co_await status->is_running()) co_return;
  co_await status->clear_handle();
  co_await clear_service_state(app, "service_stopped", "Service stopped");
  co_await app->service_state_changed(false);
}

platform::awaitable<platform::Result<void>> restart_service(std::shared_ptr<AppContext> app) {
  auto status = required_state<ServiceStatus>(*app);
  co_await status->clear_handle();
  // The old connection's own "disconnected" report may come after the new
  // one has begun to report; it is ignored from now on, and what it would
  // have cleared is cleared here, before the new service can add anything.
  status->next_generation();
  co_await clear_service_state(app, "connection_state", "Connection: disconnected");
  auto handle = co_await start_host_service(app);
  if (!handle) {
    // The old service is already gone: the tray and the front end must not
    // keep showing it as running.
    co_await app->service_state_changed(false);
    co_return std::unexpected(handle.error());
  }
  co_await status->set_handle(std::move(*handle));
  co_await app->service_state_changed(std::nullopt);
  co_return platform::Result<void>();
}

platform::awaitable<bool> service_status(std::shared_ptr<AppContext> app) {
  co_return co_await required_state<ServiceStatus>(*app)->is_running();
}

// --- compatibility check ---

platform::awaitable<platform::Result<void>> ensure_service_running(std::shared_ptr<AppContext> app,
                                                                   es::ExecutorServiceDeps deps) {
  auto exe = co_await es::executor_exe_path(*app);
  if (!exe) co_return std::unexpected(exe.error());
  const std::string name = es::service_name(app->identifier());
  const std::string pipe = required_state<ExecutorConfig>(*app)->pipe;
  auto log = [&](std::string_view line) { es::append_executor_status(*app, line, deps.clock); };

  log(fmt::format("ensure_service_running: exe='{}' name='{}' pipe='{}'", *exe, name, pipe));
  auto status = co_await es::service_status(*app, *exe, name, deps);
  if (!status) co_return std::unexpected(status.error());
  log(fmt::format("ensure_service_running: detected status={}", es::to_string(*status)));

  auto cmd = es::elevated_command(*exe);
  switch (*status) {
    case es::ExecutorServiceStatus::Running:
      log("ensure_service_running: branch=Running (no-op, no UAC)");
      co_return platform::Result<void>();
    case es::ExecutorServiceStatus::Stopped:
      log("ensure_service_running: branch=Stopped -> start via admin (UAC runas)");
      co_return co_await es::start_service_elevated(std::move(cmd), name, deps);
    case es::ExecutorServiceStatus::NotInstalled:
      log("ensure_service_running: branch=NotInstalled -> install via admin (UAC runas)");
      co_return co_await es::install_service_elevated(std::move(cmd), pipe, name, deps);
  }
  co_return platform::Result<void>();
}

platform::awaitable<platform::Result<void>> ensure_service_running(std::shared_ptr<AppContext> app) {
  // Not a coroutine: the dependencies move into the callee's frame before this returns.
  return ensure_service_running(std::move(app), es::ExecutorServiceDeps{});
}

platform::Result<std::string> resolve_session_executable(AppContext& app) {
  auto dir = app.resource_dir();
  if (!dir) return std::unexpected(dir.error());
  return strip_verbatim((*dir / "TarnWick.exe").string());
}

platform::awaitable<platform::Result<void>> run_verification(client::ExecutorApi& executor, std::string program) {
  executor::StartServiceRequest request;
  request.set_program(std::move(program));
  request.add_args("verify");
  request.set_mode(static_cast<std::int32_t>(TarnWickV2::host::ExecutionMode::System));
  request.set_param(0);
  request.set_flag(true);

  auto stream = co_await executor.start_service(std::move(request));
  if (!stream) co_return platform::fail(platform::status_text(stream.error()));
  for (;;) {
    auto item = co_await (*stream)->read();
    if (!item) co_return platform::fail(platform::status_text(item.error()));
    // The program's reporting ended without an outcome: nothing failed.
    if (!*item) co_return platform::Result<void>();
    const auto& response = **item;
    const int state = static_cast<int>(response.state());
    const int known = (state >= 0 && state <= 3) ? state : 0;  // unknown states count as Running
    QLOG_INFO(kVerifyTarget, "state updated: {}", client::state_name(known));
    switch (known) {
      case 1:  // Exited
        if (response.exit_code() == 0) co_return platform::Result<void>();
        co_return platform::fail(fmt::format("exited with code {}", response.exit_code()));
      case 2:  // Failed
        co_return platform::fail(response.has_error() ? response.error()
                                                      : std::string("verify program failed without an error text"));
      default:  // Running, Restarting: the outcome is still to come
        break;
    }
  }
}

platform::awaitable<platform::Result<int>> verify_compatibility(std::shared_ptr<AppContext> app,
                                                                es::ExecutorServiceDeps deps) {
  using namespace platform::asio::experimental::awaitable_operators;

  auto ensured = co_await ensure_service_running(app, deps);
  if (!ensured) co_return std::unexpected(ensured.error());

  auto clock = service_clock(*app);
  const std::string pipe = required_state<ExecutorConfig>(*app)->pipe;
  std::string last_error = "verification failed";
  for (int n = 1; n <= kVerifyAttempts; ++n) {
    std::unique_ptr<client::ExecutorClient> executor;  // this attempt's connection
    auto connected = co_await client::ExecutorClient::connect(pipe);
    if (!connected) {
      last_error = connected.error().to_string();
      QLOG_WARN(kVerifyTarget, "verify attempt {}/{} failed to connect to executor: {}", n, kVerifyAttempts,
                last_error);
    } else {
      executor = std::make_unique<client::ExecutorClient>(std::move(*connected));
      auto program = resolve_session_executable(*app);
      if (!program) {
        last_error = program.error().text();
        QLOG_WARN(kVerifyTarget, "verify attempt {}/{} failed to resolve TarnWick.exe: {}", n, kVerifyAttempts,
                  last_error);
      } else {
        // The limit covers the call and its stream only; when it passes, the
        // run is abandoned and its call cancelled.
        auto outcome = co_await (run_verification(*executor, *program) || clock->sleep_for(kVerifyTimeLimit));
        if (outcome.index() == 0) {
          auto& result = std::get<0>(outcome);
          if (result) co_return 0;
          last_error = result.error().text();
        } else {
          last_error = fmt::format("verification timed out after {}s", kVerifyTimeLimit.count());
        }
        QLOG_WARN(kVerifyTarget, "verify attempt {}/{} failed: {}", n, kVerifyAttempts, last_error);
      }
    }
    if (n < kVerifyAttempts) co_await clock->sleep_for(kVerifyPause);
  }
  co_return platform::fail(last_error);
}

platform::awaitable<platform::Result<int>> verify_compatibility(std::shared_ptr<AppContext> app) {
  // Not a coroutine: the dependencies move into the callee's frame before this returns.
  return verify_compatibility(std::move(app), es::ExecutorServiceDeps{});
}

}  // namespace vexaloft_host_v2_lib::service
