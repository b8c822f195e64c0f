#pragma once
// The program's entry and set-up step.
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"
#include "src/lib/app.h"
#include "src/lib/bridge.h"

namespace vexaloft_host_v2_lib {

// Builds the application configuration. Runs on the 8 MiB configuration thread.
using ConfigBuilder = std::function<platform::Result<ShellConfig>()>;
// The application's command handler, made once the application handle exists.
using DispatcherFactory = std::function<Dispatcher(std::shared_ptr<ShellApp>)>;
// Wires optional parts (tray, token storage) into the handle before set-up.
using AppHook = std::function<void(ShellApp&)>;

struct RunOptions {
  ConfigBuilder build_config;
  DispatcherFactory dispatcher;
  AppHook wire;
};

// Runs the program; returns its exit code (0, -1, or 101 for a fatal start).
int run(int argc, char** argv, RunOptions options);

// The set-up step: service state, command line, close handler, tray,
// InstallStatus, in this order; the first error ends it.
platform::Result<void> setup_app(std::shared_ptr<ShellApp> app, const std::vector<std::string>& args);

}  // namespace vexaloft_host_v2_lib
