/*
 * Brings the executor's Windows service into the installed, stopped or uninstalled state by
 * running executor.exe with a verb and a service name. The install flow resolves the executable's
 * path, removes the scheduled task, reads the status from the executor's printed output and picks
 * install, start or nothing from it. The uninstall and stop flows issue their command without
 * asking for the status. Status queries run as a plain process, while the commands that change the
 * service go through the elevation object in the dependencies. Nothing is cached between calls;
 * the steps leave their trace in executor-status.log, whose write errors are ignored.
 */
#include "src/service/executor_service.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/process.h"
#include "platform/text.h"
#include "src/service/config_types.h"

namespace vexaloft_host_v2_lib::service::executor_service {

using platform::awaitable;
using platform::Result;

// ---- reading the status output ------------------------------------------

std::string_view to_string(ExecutorServiceStatus s) {
  switch (s) {
    case ExecutorServiceStatus::Running: return "Running";
    case ExecutorServiceStatus::Stopped: return "Stopped";
    case ExecutorServiceStatus::NotInstalled: return "NotInstalled";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is left out.
  return "NotInstalled";
}

std::string utf8_lossy(std::string_view s) { return platform::text::utf8_lossy(s); }

namespace {

// Covers the code points with Unicode's White_Space property, beyond what ASCII isspace knows.
// Zero-width characters are not in it: U+200B lies just past the 0x2000 to 0x200A range and is
// kept as text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  // Needs i < s.size(). The cast matters because char may be signed, and a negative byte would
  // pass the b < 0x80 test.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (i + len > s.size()) len = s.size() - i;
  // The mask strips the length bits of the lead byte, then each continuation byte adds six bits.
  // For C2 A0: len is 2, the mask is 0xFF >> 3 = 0x1F, 0xC2 gives 0x02, and (0x02 << 6) | 0x20 =
  // 0xA0, the no-break space.
  cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

}  // namespace

// Expects valid UTF-8, so callers pass process output through utf8_lossy first. One forward pass
// notes where the first non-space character starts and where the last one ends; spaces between
// them stay. For " Stopped\r\n" begin is 1 and end is 8, which yields the seven characters of
// "Stopped".
std::string trim_unicode(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = decode_at(s, i, cp);
    if (!is_unicode_space(cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Blank or empty text never moves begin off s.size() or end off 0, so it ends here as an empty
  // string.
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

// The comparison is exact and case-sensitive, so the text must already be trimmed: an untrimmed
// "Stopped\r\n" would count as Running.
ExecutorServiceStatus read_status(std::string_view trimmed) {
  if (trimmed.empty()) return ExecutorServiceStatus::NotInstalled;
  if (trimmed == "Stopped") return ExecutorServiceStatus::Stopped;
  // "Running", and any text the executor prints that we do not know.
  return ExecutorServiceStatus::Running;
}

// ---- names and paths ----------------------------------------------------

std::string service_name(std::string_view identifier) { return fmt::format("Vexaloft.{}.Executor", identifier); }

// The backslashes place the task in nested Task Scheduler folders; identifier "app" gives
// Vexaloft\app\Executor.
std::string task_name(std::string_view identifier) { return fmt::format("Vexaloft\\{}\\Executor", identifier); }

awaitable<Result<std::string>> executor_exe_path(AppContext& ctx) {
  auto dir = ctx.resource_dir();
  if (!dir) co_return std::unexpected(dir.error());
  std::string text = utf8_lossy((*dir / "executor.exe").string());
  // The verbatim prefix is the four characters \\?\, so \\?\C:\app\executor.exe becomes
  // C:\app\executor.exe. Only a leading occurrence is removed.
  static constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.starts_with(kVerbatim)) text.erase(0, kVerbatim.size());
  co_return text;
}

// ---- the status log -----------------------------------------------------

std::string status_line(std::chrono::system_clock::time_point now, std::string_view message) {
  // The cast cuts fractions of a second, so 1500 ms after the epoch is logged as [1]. A clock set
  // before the epoch is logged as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("[{}] {}\n", secs < 0 ? 0 : secs, message);
}

void append_executor_status(AppContext& ctx, std::string_view message, const WallClock& clock) {
  // Logging is best effort: without a log directory, or when the file can't be opened, the message
  // is dropped and the calling flow goes on.
  const auto dir = ctx.log_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // a failure shows when opening
  const std::string line = status_line(clock(), message);
  // Unbuffered (set before opening), so the whole line goes out in one
  // write and concurrent writers' lines do not interleave within a line.
  std::ofstream f;
  f.rdbuf()->pubsetbuf(nullptr, 0);
  // Append mode puts each write at the current end of the file, and binary mode keeps the line's
  // "\n" from becoming "\r\n" on Windows.
  f.open(*dir / "executor-status.log", std::ios::binary | std::ios::app);
  if (!f) return;
  f.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void append_executor_status(AppContext& ctx, std::string_view message) {
  append_executor_status(ctx, message, [] { return std::chrono::system_clock::now(); });
}

// ---- the scheduled task -------------------------------------------------

namespace {
class NoScheduledTasks final : public ScheduledTasks {
 public:
  // Completes at once and touches no task.
  awaitable<void> delete_task(std::string) override { co_return; }
};
}  // namespace

std::shared_ptr<ScheduledTasks> system_scheduled_tasks() {
  // Created on the first call and shared by all later callers; initialisation of a local static is
  // thread-safe.
  static auto t = std::make_shared<NoScheduledTasks>();
  return t;
}

std::vector<std::string> schtasks_delete_argv(std::string_view task) {
  return {"schtasks.exe", "/Delete", "/TN", std::string(task), "/F"};
}

awaitable<void> delete_scheduled_task(ExecutorServiceDeps deps, std::string task) {
  // A null tasks pointer skips the deletion. The call returns no result, so the flows can't branch
  // on its outcome.
  if (deps.tasks) co_await deps.tasks->delete_task(std::move(task));
}

// ---- the status query ---------------------------------------------------

awaitable<Result<ExecutorServiceStatus>> service_status(AppContext& ctx, std::string exe, std::string name,
                                                        ExecutorServiceDeps deps) {
  std::vector<std::string> argv = {exe, "status", "--name", name};
  // Only a failure to run the process is an error here. A nonzero exit code is merely logged, and
  // the status comes from stdout alone, so a run that prints nothing there reads as NotInstalled.
  auto r = co_await platform::run_process(std::move(argv));
  if (!r) co_return platform::fail(r.error().message());
  const std::string out = trim_unicode(utf8_lossy(r->out));
  const std::string err = trim_unicode(utf8_lossy(r->err));
  const auto status = read_status(out);
  // A process ended by a signal has no exit code.
  const std::string exit = r->signal ? std::string("None") : fmt::format("Some({})", r->exit_code);
  append_executor_status(ctx,
                         fmt::format("service_status: name='{}' exit={} stdout='{}' stderr='{}' -> {}", name, exit,
                                     out, err, to_string(status)),
                         deps.clock);
  co_return status;
}

// ---- the elevated commands ----------------------------------------------

ElevatedCommand elevated_command(std::string_view exe) {
  // The arguments end with -ArgumentList, so exactly one more element, the command's argument
  // string, has to follow them.
  return ElevatedCommand{
      .executor = std::string(exe),
      .program = "powershell.exe",
      .args = {"Start-Process", fmt::format("\"{}\"", exe), "-Wait", "-Verb", "runas", "-ArgumentList"},
  };
}

ExecutorCommand install_command(std::string_view pipe, std::string_view name) {
  // Each command is kept in two forms: one string quoted for PowerShell, where a backtick escapes
  // an inner quotation mark, and a list with one element per argument, which needs no quoting. A
  // change to a verb or option must be made in both.
  return {"install", fmt::format("\"install --pipe-path `\"{}`\" --name `\"{}`\"\"", pipe, name),
          {"install", "--pipe-path", std::string(pipe), "--name", std::string(name)}};
}

ExecutorCommand start_command(std::string_view name) {
  return {"start", fmt::format("\"start --name `\"{}`\"\"", name), {"start", "--name", std::string(name)}};
}

ExecutorCommand stop_command(std::string_view name) {
  return {"stop", fmt::format("\"stop --name {}\"", name), {"stop", "--name", std::string(name)}};
}

ExecutorCommand uninstall_command(std::string_view name) {
  return {"uninstall", fmt::format("\"uninstall --name `\"{}`\"\"", name),
          {"uninstall", "--name", std::string(name)}};
}

std::vector<std::string> windows_argv(const ElevatedCommand& cmd, const ExecutorCommand& op) {
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  argv.push_back(op.argument_string);
  return argv;
}

std::vector<std::string> elevated_argv(const ElevatedCommand& cmd, const ExecutorCommand& op) {
  std::vector<std::string> argv{cmd.executor};
  argv.insert(argv.end(), op.executor_args.begin(), op.executor_args.end());
  return argv;
}

namespace {

// Runs one executor command elevated. A refused elevation, a missing
// executor and a failing command all show as a nonzero exit and are errors.
awaitable<Result<void>> run_elevated(const ElevatedCommand& cmd, ExecutorCommand op, const ExecutorServiceDeps& deps) {
  // A null elevation in the dependencies selects the platform's own.
  auto elevation = deps.elevation ? deps.elevation : platform::system_elevation();
  auto argv = elevated_argv(cmd, op);
  auto r = co_await elevation->run(std::move(argv));
  if (!r) co_return platform::fail(fmt::format("executor {} could not be run: {}", op.verb, r.error().message()));
  // The two messages differ so that a command that never ran can be told from one that ran and
  // returned a nonzero status.
  if (*r != 0) co_return platform::fail(fmt::format("executor {} failed: exit status {}", op.verb, *r));
  co_return Result<void>{};
}

}  // namespace

// Takes its parameters by value because run_elevated holds cmd and deps by reference across its
// wait; this coroutine's frame keeps them alive until it finishes. The other three wrappers rely
// on the same.
awaitable<Result<void>> install_service_elevated(ElevatedCommand cmd, std::string pipe, std::string name,
                                                 ExecutorServiceDeps deps) {
  auto op = install_command(pipe, name);
  co_return co_await run_elevated(cmd, std::move(op), deps);
}

awaitable<Result<void>> start_service_elevated(ElevatedCommand cmd, std::string name, ExecutorServiceDeps deps) {
  auto op = start_command(name);
  co_return co_await run_elevated(cmd, std::move(op), deps);
}

awaitable<Result<void>> stop_service_elevated(ElevatedCommand cmd, std::string name, ExecutorServiceDeps deps) {
  auto op = stop_command(name);
  co_return co_await run_elevated(cmd, std::move(op), deps);
}

awaitable<Result<void>> uninstall_service_elevated(ElevatedCommand cmd, std::string name, ExecutorServiceDeps deps) {
  auto op = uninstall_command(name);
  co_return co_await run_elevated(cmd, std::move(op), deps);
}

// ---- the flows ----------------------------------------------------------

awaitable<Result<void>> ensure_service_installed(AppContext& ctx, ExecutorServiceDeps deps) {
  auto exe = co_await executor_exe_path(ctx);
  if (!exe) co_return std::unexpected(exe.error());
  // Only installing needs the pipe name, so the stop and uninstall flows work without this
  // configuration.
  auto config = ctx.states().try_state<ExecutorConfig>();
  if (!config) co_return platform::fail("executor not configured");
  const std::string pipe = config->pipe;
  const std::string name = service_name(ctx.identifier());
  auto log = [&](const std::string& m) { append_executor_status(ctx, m, deps.clock); };

  log(fmt::format("ensure_service_installed: exe='{}' name='{}' pipe='{}'", *exe, name, pipe));
  const std::string task = task_name(ctx.identifier());
  // Runs before the status is known, so the scheduled task is removed whichever branch follows.
  co_await delete_scheduled_task(deps, task);
  auto status = co_await service_status(ctx, *exe, name, deps);
  // Without a readable status no branch is chosen and no elevation is requested.
  if (!status) co_return std::unexpected(status.error());
  log(fmt::format("ensure_service_installed: detected status={}", to_string(*status)));

  auto cmd = elevated_command(*exe);
  switch (*status) {
    case ExecutorServiceStatus::NotInstalled:
      // The executor's install starts the service itself.
      log("ensure_service_installed: branch=NotInstalled -> install via admin (install self-starts)");
      co_return co_await install_service_elevated(std::move(cmd), pipe, name, deps);
    case ExecutorServiceStatus::Stopped:
      log("ensure_service_installed: branch=Stopped -> start via regular (elevated ctx)");
      co_return co_await start_service_elevated(std::move(cmd), name, deps);
    // Needs no elevated command, so a repeated call with the service already running changes
    // nothing about it.
    case ExecutorServiceStatus::Running:
      log("ensure_service_installed: branch=Running (no-op)");
      break;
  }
  co_return Result<void>{};
}

// The status is not queried first: the uninstall command is issued on every call, and its nonzero
// exit comes back to the caller as an error.
awaitable<Result<void>> uninstall_service_if_needed(AppContext& ctx, ExecutorServiceDeps deps) {
  auto exe = co_await executor_exe_path(ctx);
  if (!exe) co_return std::unexpected(exe.error());
  const std::string name = service_name(ctx.identifier());
  append_executor_status(ctx, fmt::format("uninstall_service_if_needed: exe='{}' name='{}'", *exe, name), deps.clock);
  const std::string task = task_name(ctx.identifier());
  co_await delete_scheduled_task(deps, task);
  auto cmd = elevated_command(*exe);
  co_return co_await uninstall_service_elevated(std::move(cmd), name, deps);
}

// The only error a caller can get is a failure to resolve the executable's path. The scheduled
// task is left alone.
awaitable<Result<void>> ensure_service_stopped(AppContext& ctx, ExecutorServiceDeps deps) {
  auto exe = co_await executor_exe_path(ctx);
  if (!exe) co_return std::unexpected(exe.error());
  const std::string name = service_name(ctx.identifier());
  append_executor_status(ctx, fmt::format("ensure_service_stopped: exe='{}' name='{}'", *exe, name), deps.clock);
  // Stopping is best effort (the caller is on its way out): the result is dropped.
  auto cmd = elevated_command(*exe);
  (void)co_await stop_service_elevated(std::move(cmd), name, deps);
  co_return Result<void>{};
}

}  // namespace vexaloft_host_v2_lib::service::executor_service
