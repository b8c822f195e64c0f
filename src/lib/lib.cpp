#include "src/lib/lib.h"

#include <cstdio>
#include <cstring>
#include <future>

#include <boost/asio/use_future.hpp>

#include "platform/desktop/main_thread.h"
#include "platform/desktop/shell.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/stack_thread.h"
#include "src/lib/cli.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "src/update/install.h"
#include "src/window/mod.h"
#ifdef QUILLORY_TEST_HOOKS
#include "platform/desktop/script_channel.h"
#endif

namespace vexaloft_host_v2_lib {
namespace {

constexpr const char* kLog = "vexaloft_host_v2_lib";
constexpr size_t kConfigStack = 8 * 1024 * 1024;

// The configuration is one large value: built on a thread with an 8 MiB stack.
std::optional<platform::Result<ShellConfig>> build_on_config_thread(const ConfigBuilder& build) {
  std::optional<platform::Result<ShellConfig>> result;
  auto started = platform::run_with_stack(kConfigStack, [&] {
    try {
      result = build();
    } catch (const std::exception& e) {
      result = platform::fail(e.what());
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().message.c_str());
    return std::nullopt;
  }
  return result;
}

// Stops a running host service before the runtime goes away.
void stop_host_service(const std::shared_ptr<ShellApp>& app, platform::Runtime& runtime) {
  auto status = app->states().try_state<service::ServiceStatus>();
  if (!status) return;
  auto done = platform::asio::co_spawn(
      runtime.executor(), [status]() -> platform::awaitable<void> { co_await status->clear_handle(); },
      platform::asio::use_future);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    QLOG_WARN(kLog, "the host service did not stop within 10 s");
  }
}

}  // namespace

platform::Result<void> setup_app(std::shared_ptr<ShellApp> app, const std::vector<std::string>& args) {
  if (auto r = service::setup_service_state(*app); !r) return r;
  if (auto r = handle_cli_args(*app, args); !r) return r;
  if (auto r = window::setup_window_close_handler(*app); !r) return r;
  if (auto r = app->init_tray(); !r) return r;
  update::manage_install_status(*app);
  return {};
}

int run(int argc, char** argv, RunOptions options) {
  // Before the slow part of the start: a SIGTERM from now on ends the
  // program with 0 once the shell runs.
  platform::desktop::catch_exit_signals();
  platform::log::init();
  auto built = build_on_config_thread(options.build_config);
  if (!built) return 101;
  if (!*built) {
    std::fprintf(stderr, "building the application configuration failed: %s\n", built->error().message.c_str());
    return 101;
  }
  auto config = std::make_shared<const ShellConfig>(std::move(**built));

  platform::Runtime runtime;
  auto app = std::make_shared<ShellApp>(config, runtime.executor());
  app->states().manage(std::make_shared<SetupState>());
  if (options.wire) options.wire(*app);
  Dispatcher dispatch = options.dispatcher ? options.dispatcher(app) : Dispatcher{};

  platform::desktop::ShellOptions shell_options;
  shell_options.app_id = config->identifier;
  shell_options.assets = config->assets;
  shell_options.icon_rgba = config->icon_rgba;
  // Stand-in runs: the loopback stand-ins' server certificate, which the web
  // views accept for loopback hosts. Kept in every build (the stand-in run's
  // build has no test hooks, and the web views take no extra CA, only such a
  // per-host certificate). Safe in a release build: it names one certificate,
  // only for localhost and 127.0.0.1, and verification stays on for all else;
  // whoever sets the program's environment controls the program anyway.
  if (const char* cert = std::getenv("QUILLORY_WEBVIEW_TRUSTED_CERT")) shell_options.trusted_loopback_cert = cert;
  shell_options.on_call = [app, dispatch](platform::desktop::Call call) { route_call(*app, dispatch, std::move(call)); };
  shell_options.on_close_request = [app](const std::string& label) { return app->close_requested(label); };
  platform::desktop::Shell shell(std::move(shell_options));
  app->attach(&shell, [&shell](int code) { shell.request_exit(code); });

  platform::desktop::StartHandlers handlers;
  handlers.windows = [config]() -> platform::Result<std::vector<platform::desktop::WindowSpec>> {
    return config->windows;
  };
#ifdef QUILLORY_TEST_HOOKS
  // Test builds: the end-to-end tests' script channel, first instance only;
  // it ends before the shell does.
  std::unique_ptr<platform::desktop::ScriptChannel> script_channel;
  handlers.setup = [app, &shell, &script_channel](std::vector<std::string> args) {
    script_channel = platform::desktop::script_channel_from_env(shell);
    return setup_app(app, args);
  };
#else
  handlers.setup = [app](std::vector<std::string> args) { return setup_app(app, args); };
#endif
  handlers.second_instance = [app](std::vector<std::string> args) { on_second_instance(*app, args); };

  int code = 0;
  {
    // Hops to the main thread are served while the loop runs; those still
    // queued when it ends, and later ones, are dropped unrun (and freed), so
    // every awaiting task gets its answer.
    platform::desktop::MainLoopScope hops;
    code = shell.run(std::vector<std::string>(argv, argv + argc), std::move(handlers));
  }
  app->detach();
  stop_host_service(app, runtime);
  return code;
}

}  // namespace vexaloft_host_v2_lib
