#pragma once
// Executor service control: installs, starts, stops and removes the executor's
// system service by running executor.exe command lines, and records each step
// as a line of "executor-status.log" in the application's log folder (never
// through the logging facade).
//
// The status query runs the executor directly; install, start, stop and
// uninstall run it with administrator rights. On Windows that is PowerShell's
// Start-Process -Verb runas with the argument vectors built by the pure
// functions below; here the elevation layer runs the executor with the
// argument vector it would see after PowerShell, never a shell string.
//
// Every operation runs its steps one after another in the calling task; the
// application context must outlive the call. Nothing is locked.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/asio.h"
#include "platform/elevation.h"
#include "platform/result.h"
#include "src/service/app_context.h"

namespace vexaloft_host_v2_lib::service::executor_service {

enum class ExecutorServiceStatus { Running = 0, Stopped = 1, NotInstalled = 2 };

// "Running", "Stopped", "NotInstalled".
std::string_view to_string(ExecutorServiceStatus s);

// Decodes bytes as UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim_unicode(std::string_view text);
// The status that the executor's trimmed "status" output stands for: empty ->
// NotInstalled, exactly "Running" or "Stopped" -> that, anything else ->
// Running. The exit code plays no part.
ExecutorServiceStatus read_status(std::string_view trimmed_stdout);

// "Vexaloft.{identifier}.Executor"
std::string service_name(std::string_view identifier);
// "Vexaloft\{identifier}\Executor"
std::string task_name(std::string_view identifier);

// Deletes the scheduled task of a given name. Whether it existed, and every
// failure, is ignored.
class ScheduledTasks {
 public:
  virtual ~ScheduledTasks() = default;
  virtual platform::awaitable<void> delete_task(std::string name) = 0;
};
// Linux has no scheduled task to clean up: a no-op.
std::shared_ptr<ScheduledTasks> system_scheduled_tasks();
// The Windows command that deletes the task: schtasks.exe /Delete /TN name /F.
std::vector<std::string> schtasks_delete_argv(std::string_view task);

// Wall-clock time, injectable for the status log's timestamps.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What the operations reach outside themselves; defaults are the real ones.
struct ExecutorServiceDeps {
  std::shared_ptr<platform::Elevation> elevation = platform::system_elevation();
  std::shared_ptr<ScheduledTasks> tasks = system_scheduled_tasks();
  WallClock clock = [] { return std::chrono::system_clock::now(); };
};

// The absolute path of "executor.exe" in the resource folder, without a
// leading "\\?\"; the resolver's error when the folder cannot be resolved.
platform::awaitable<platform::Result<std::string>> executor_exe_path(AppContext& ctx);

// The status-log line for `message` at time `now`: "[{secs}] {message}\n",
// secs being whole seconds since 1970 (0 before it).
std::string status_line(std::chrono::system_clock::time_point now, std::string_view message);
// Appends one status-log line with a single write, creating the log folder
// when missing. Every failure is ignored.
void append_executor_status(AppContext& ctx, std::string_view message, const WallClock& clock);
void append_executor_status(AppContext& ctx, std::string_view message);

platform::awaitable<void> delete_scheduled_task(ExecutorServiceDeps deps, std::string task);

// Runs `exe status --name <name>` and reads its output; logs the line
// "service_status: ...". The error is the operating system's error of
// starting or waiting for the executor (then nothing is logged).
platform::awaitable<platform::Result<ExecutorServiceStatus>> service_status(
    AppContext& ctx, std::string exe, std::string name, ExecutorServiceDeps deps);

// The prepared elevated command: powershell.exe Start-Process "<exe>" -Wait
// -Verb runas -ArgumentList, to which an operation adds its argument string.
struct ElevatedCommand {
  std::string executor;           // the executor path
  std::string program;            // "powershell.exe"
  std::vector<std::string> args;  // PowerShell's arguments before the argument string
};
ElevatedCommand elevated_command(std::string_view exe);

// One elevated executor command in both of its forms.
struct ExecutorCommand {
  std::string verb;                        // "install", "start", "stop", "uninstall"
  std::string argument_string;             // the -ArgumentList text on Windows
  std::vector<std::string> executor_args;  // what the executor gets after PowerShell
};
ExecutorCommand install_command(std::string_view pipe, std::string_view name);
ExecutorCommand start_command(std::string_view name);
ExecutorCommand stop_command(std::string_view name);
ExecutorCommand uninstall_command(std::string_view name);

// The full Windows argument vector: program, its arguments, the argument string.
std::vector<std::string> windows_argv(const ElevatedCommand& cmd, const ExecutorCommand& op);
// The vector the elevation layer runs here: the executor followed by its arguments.
std::vector<std::string> elevated_argv(const ElevatedCommand& cmd, const ExecutorCommand& op);

// Each runs the executor elevated and waits for it with no time limit. The
// error says what failed: the elevation could not be started or waited for
// ("executor install could not be run: <os message>"), or the elevation was
// refused, the executor is missing or its command failed ("executor install
// failed: exit status N").
platform::awaitable<platform::Result<void>> install_service_elevated(
    ElevatedCommand cmd, std::string pipe, std::string name, ExecutorServiceDeps deps);
platform::awaitable<platform::Result<void>> start_service_elevated(ElevatedCommand cmd, std::string name,
                                                                   ExecutorServiceDeps deps);
platform::awaitable<platform::Result<void>> stop_service_elevated(ElevatedCommand cmd, std::string name,
                                                                  ExecutorServiceDeps deps);
platform::awaitable<platform::Result<void>> uninstall_service_elevated(ElevatedCommand cmd, std::string name,
                                                                       ExecutorServiceDeps deps);

// Deletes the task, queries the status and installs (NotInstalled), starts
// (Stopped) or leaves (Running) the service.
platform::awaitable<platform::Result<void>> ensure_service_installed(AppContext& ctx,
                                                                     ExecutorServiceDeps deps);
// Deletes the task and runs the elevated uninstall, whatever the status.
platform::awaitable<platform::Result<void>> uninstall_service_if_needed(AppContext& ctx,
                                                                        ExecutorServiceDeps deps);
// Runs the elevated stop and drops its result; fails only when the executor
// path cannot be resolved.
platform::awaitable<platform::Result<void>> ensure_service_stopped(AppContext& ctx,
                                                                   ExecutorServiceDeps deps);

// With the system's elevation, scheduled tasks and clock. (Overloads, not
// default arguments: g++ 12 destroys a coroutine's default-argument temporary
// twice, which left the "exit", "install" and "uninstall" flows calling
// through a destroyed ExecutorServiceDeps.)
inline platform::awaitable<platform::Result<ExecutorServiceStatus>> service_status(AppContext& ctx, std::string exe,
                                                                                  std::string name) {
  return service_status(ctx, std::move(exe), std::move(name), ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> install_service_elevated(ElevatedCommand cmd, std::string pipe,
                                                                            std::string name) {
  return install_service_elevated(std::move(cmd), std::move(pipe), std::move(name), ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> start_service_elevated(ElevatedCommand cmd, std::string name) {
  return start_service_elevated(std::move(cmd), std::move(name), ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> stop_service_elevated(ElevatedCommand cmd, std::string name) {
  return stop_service_elevated(std::move(cmd), std::move(name), ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> uninstall_service_elevated(ElevatedCommand cmd, std::string name) {
  return uninstall_service_elevated(std::move(cmd), std::move(name), ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> ensure_service_installed(AppContext& ctx) {
  return ensure_service_installed(ctx, ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> uninstall_service_if_needed(AppContext& ctx) {
  return uninstall_service_if_needed(ctx, ExecutorServiceDeps{});
}
inline platform::awaitable<platform::Result<void>> ensure_service_stopped(AppContext& ctx) {
  return ensure_service_stopped(ctx, ExecutorServiceDeps{});
}

}  // namespace vexaloft_host_v2_lib::service::executor_service
