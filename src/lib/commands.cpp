/*
 * Looks up a page command by name, checks and converts its JSON arguments, runs its body and
 * answers the call. One table describes the commands: the argument keys and types in it drive
 * extract, and its function pointer tells dispatch_command whether to run the body at once or as a
 * task on the runtime. Both ways end in a single respond, also when the arguments are bad or the
 * body throws. The rest supplies the nesting check that has to come before arguments are used, and
 * the host name command.
 */
#include "src/lib/commands.h"

#include <array>
#include <exception>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/host_name.h"
#include "platform/json_text.h"
#include "platform/runtime.h"
#include "platform/text.h"

namespace vexaloft_host_v2_lib {
namespace {

constexpr const char* kTarget = "vexaloft_host_v2_lib";

enum class ParamType { text, u32 };
// The key is matched exactly as the page sends it, hence msiPath and clientId in the table rather
// than the C++ spelling.
struct Param {
  std::string_view key;
  ParamType type;
};

using Arg = std::variant<std::string, std::uint32_t>;
using Args = std::vector<Arg>;

// The index and type must agree with the command's params list: a wrong type throws
// bad_variant_access, and a wrong index is not checked at all.
const std::string& text_arg(const Args& a, std::size_t i) { return std::get<std::string>(a[i]); }
std::uint32_t u32_arg(const Args& a, std::size_t i) { return std::get<std::uint32_t>(a[i]); }

using SyncBody = CommandResult (*)(CommandBodies&, const Args&);
using TaskBody = TaskResult (*)(CommandBodies&, const Args&);

// One row of the table. The position of an entry in params is the index its body reads, so the two
// have to be changed together.
struct Command {
  std::string_view name;
  std::vector<Param> params;
  SyncBody sync = nullptr;  // exactly one of sync / task
  TaskBody task = nullptr;
};

// The 27 commands, arguments in extraction order.
const std::vector<Command>& commands() {
  using P = ParamType;
  // Built on first use and never changed afterwards, so pointers to its rows stay valid for tasks
  // that outlive the dispatch. A row with a task body has to pass nullptr for sync first.
  static const std::vector<Command> table = {
      {"show_window", {}, [](CommandBodies& b, const Args&) { return b.show_window(); }},
      {"hide_window", {}, [](CommandBodies& b, const Args&) { return b.hide_window(); }},
      {"show_notifications", {}, [](CommandBodies& b, const Args&) { return b.show_notifications(); }},
      {"hide_notifications", {}, [](CommandBodies& b, const Args&) { return b.hide_notifications(); }},
      {"resize_notifications", {{"height", P::u32}},
       [](CommandBodies& b, const Args& a) { return b.resize_notifications(u32_arg(a, 0)); }},
      {"get_hostname", {}, [](CommandBodies& b, const Args&) { return b.get_hostname(); }},
      {"update_splash_progress", {{"phase", P::text}, {"progress", P::u32}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.update_splash_progress(text_arg(a, 0), u32_arg(a, 1)); }},
      {"mark_frontend_loaded", {}, nullptr, [](CommandBodies& b, const Args&) { return b.mark_frontend_loaded(); }},
      {"get_api_token", {}, nullptr, [](CommandBodies& b, const Args&) { return b.get_api_token(); }},
      {"store_api_token", {{"token", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.store_api_token(text_arg(a, 0)); }},
      {"clear_api_token", {}, nullptr, [](CommandBodies& b, const Args&) { return b.clear_api_token(); }},
      {"get_quillory_host_token", {}, nullptr,
       [](CommandBodies& b, const Args&) { return b.get_quillory_host_token(); }},
      {"store_quillory_host_token", {{"token", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.store_quillory_host_token(text_arg(a, 0)); }},
      {"clear_quillory_host_token", {}, nullptr,
       [](CommandBodies& b, const Args&) { return b.clear_quillory_host_token(); }},
      {"clear_all_data", {}, nullptr, [](CommandBodies& b, const Args&) { return b.clear_all_data(); }},
      {"is_qtx_installed", {}, nullptr, [](CommandBodies& b, const Args&) { return b.is_qtx_installed(); }},
      {"recheck_qtx_installation", {}, nullptr,
       [](CommandBodies& b, const Args&) { return b.recheck_qtx_installation(); }},
      {"download_update", {{"url", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.download_update(text_arg(a, 0)); }},
      {"install_update", {{"msiPath", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.install_update(text_arg(a, 0)); }},
      {"service_status", {}, nullptr, [](CommandBodies& b, const Args&) { return b.service_status(); }},
      {"get_host_status", {}, nullptr, [](CommandBodies& b, const Args&) { return b.get_host_status(); }},
      {"start_service", {}, nullptr, [](CommandBodies& b, const Args&) { return b.start_service(); }},
      {"stop_service", {}, nullptr, [](CommandBodies& b, const Args&) { return b.stop_service(); }},
      {"verify_compatibility", {}, nullptr, [](CommandBodies& b, const Args&) { return b.verify_compatibility(); }},
      {"accept_client", {{"clientId", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.accept_client(text_arg(a, 0)); }},
      {"reject_client", {{"clientId", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.reject_client(text_arg(a, 0)); }},
      {"disconnect_client", {{"sessionId", P::text}, {"clientId", P::text}}, nullptr,
       [](CommandBodies& b, const Args& a) { return b.disconnect_client(text_arg(a, 0), text_arg(a, 1)); }},
  };
  return table;
}

// Exact, case-sensitive match; null when the name is not in the table.
const Command* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

// What a JSON value is, as a reader's message names it. Strings and numbers
// show their value (only ever a mistyped argument); containers only their kind.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", platform::text::debug_quote(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

constexpr std::string_view kExpectU32 = "an unsigned 32-bit integer";

// Converts one argument without coercion: the string "5" is refused for a number, and the number 5
// for a string.
platform::Result<Arg> convert(const nlohmann::json& v, ParamType type) {
  if (type == ParamType::text) {
    if (v.is_string()) return Arg{v.get<std::string>()};
    return platform::fail(fmt::format("invalid type: {}, expected a string", describe(v)));
  }
  // Parsed text holds non-negative integers as unsigned, a built value may
  // hold them signed: judge the value, not its storage.
  if (v.is_number_integer()) {
    // 4294967295 is accepted, while 4294967296 and -1 are integers out of range and give "invalid
    // value". 3.0 is stored as floating point, so it never gets here and gives "invalid type".
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                             : v.get<std::int64_t>() >= 0 &&
                                                   v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    // Reading a signed value as unsigned is harmless here, as fits has already ruled out
    // negatives.
    if (fits) return Arg{static_cast<std::uint32_t>(v.get<std::uint64_t>())};
    return platform::fail(fmt::format("invalid value: {}, expected {}", describe(v), kExpectU32));
  }
  return platform::fail(fmt::format("invalid type: {}, expected {}", describe(v), kExpectU32));
}

// Takes the arguments out in order; the first failure is the rejection text.
platform::Result<Args> extract(const Command& cmd, const nlohmann::json& args) {
  Args out;
  out.reserve(cmd.params.size());
  for (const auto& p : cmd.params) {
    auto reject = [&](std::string cause) {
      return platform::fail(fmt::format("invalid args `{}` for command `{}`: {}", p.key, cmd.name, cause));
    };
    // Inside the loop on purpose of effect: a command without parameters accepts arguments of any
    // shape. Null passes this test and is reported below as a missing key, while an array gives
    // "invalid type: sequence, expected a map".
    if (!args.is_null() && !args.is_object())
      return reject(fmt::format("invalid type: {}, expected a map", describe(args)));
    // The key is looked up only in an object; null arguments go straight to the missing key
    // message.
    const auto it = args.is_object() ? args.find(p.key) : args.end();
    if (!args.is_object() || it == args.end())
      return reject(fmt::format("command {} missing required key {}", cmd.name, p.key));
    auto v = convert(*it, p.type);
    if (!v) return reject(std::move(v.error().message));
    out.push_back(std::move(*v));
  }
  return out;
}

// Exceptions that do not derive from std::exception carry no text, so they get a fixed one.
CommandResult failure_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return platform::fail(ex.what());
  } catch (...) {
    return platform::fail("command failed");
  }
}

// The task of one task command. Owns the call and the bodies (parameters by
// value: a coroutine keeps them in its frame).
platform::awaitable<void> run_task(const Command* cmd, CommandCall call, std::shared_ptr<CommandBodies> bodies) {
  // Extraction happens inside the task, so a bad argument of a task command is answered from the
  // runtime, not from the dispatching thread.
  auto args = extract(*cmd, call.args);
  if (!args) {
    call.respond(std::unexpected(std::move(args.error())));
    co_return;
  }
  // A body that throws still answers the call, so a page never waits forever.
  CommandResult out;
  std::exception_ptr thrown;
  try {
    // The bodies object and the extracted arguments both live in this frame, so they outlast every
    // suspension of the body.
    out = co_await cmd->task(*bodies, *args);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // Logs the command's name only, as arguments such as tokens must stay out of the log.
    QLOG_ERROR(kTarget, "command {} failed unexpectedly", cmd->name);
    out = failure_of(thrown);
  }
  // Outside the try block, so an exception from responding is not taken for a failure of the body
  // and answered a second time.
  call.respond(std::move(out));
}

}  // namespace

// The base class supplies this body itself, since it needs nothing from the application.
CommandResult CommandBodies::get_hostname() {
  auto name = vexaloft_host_v2_lib::get_hostname();
  if (!name) return std::unexpected(std::move(name.error()));
  return CommandReply(std::move(*name));
}

bool is_app_command(std::string_view name) { return find_command(name) != nullptr; }

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// False means that the name is unknown and the call is still unanswered, so the caller must reply.
// True means that it has been answered or that a task will do so; the caller must not answer
// again.
bool dispatch_command(CommandCall call, std::shared_ptr<CommandBodies> bodies,
                      platform::asio::any_io_executor runtime) {
  const Command* cmd = find_command(call.name);
  if (!cmd) return false;
  // Comes before extraction and covers both kinds of command, including those that take no
  // arguments.
  if (args_nest_too_deep(call.args)) {
    call.respond(platform::fail(too_deep_args_text(call.name)));
    return true;
  }
  if (cmd->task) {
    // Off the main thread: the task runs on the runtime and answers when its
    // body ends; its handle is dropped, nothing cancels or awaits it.
    std::string what(cmd->name);
    // The row pointer may be handed to the task because the table is static; the call and the
    // bodies are moved in, so the task owns them.
    platform::spawn(runtime, run_task(cmd, std::move(call), std::move(bodies)), kTarget, std::move(what));
    return true;
  }
  auto args = extract(*cmd, call.args);
  if (!args) {
    call.respond(std::unexpected(std::move(args.error())));
    return true;
  }
  CommandResult out;
  // The catch keeps an exception of a body from leaving through the caller's event handling, and
  // the page still gets its answer.
  try {
    out = cmd->sync(*bodies, *args);
  } catch (...) {
    QLOG_ERROR(kTarget, "command {} failed unexpectedly", cmd->name);
    out = failure_of(std::current_exception());
  }
  call.respond(std::move(out));
  return true;
}

bool args_nest_too_deep(const nlohmann::json& args) {
  // Uses a list of its own instead of recursion, so very deep input cannot exhaust the call stack.
  // The outermost value counts as depth 1, so [[1]] reaches depth 2: the inner array is added, the
  // number is not.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&args, 1}};
  while (!todo.empty()) {
    const auto [value, depth] = todo.back();
    todo.pop_back();
    // Depth equal to the limit is still accepted; the walk stops at the first container beyond it.
    if (depth > platform::text::kMaxJsonDepth) return true;
    for (const auto& child : *value) {
      if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

std::string too_deep_args_text(std::string_view name) {
  return fmt::format("invalid args for command {}: recursion limit exceeded", name);
}

// The source of the raw name is passed in, so the rules below can be run on any name. A failing
// source and an empty name give different messages.
platform::Result<std::string> get_hostname_from(const std::function<platform::Result<std::string>()>& raw_name) {
  auto raw = raw_name();
  if (!raw) return platform::fail(fmt::format("failed to fetch hostname {}", raw.error().message));
  if (raw->empty()) return platform::fail("Failed to get hostname buffer size");
  // The DNS host name without its domain.
  std::string name = raw->substr(0, raw->find('.'));
  for (std::size_t i = 0; i < name.size();) {
    // Decoding moves i forward, so the start is kept for the message: two ASCII letters followed
    // by a stray 0xFF byte report index 2. Only the part before the first dot is checked.
    const std::size_t at = i;
    bool ok = true;
    platform::text::decode_utf8(name, i, ok);
    if (!ok) return platform::fail(fmt::format("failed to fetch hostname invalid utf-8 sequence from index {}", at));
  }
  return name;
}

platform::Result<std::string> get_hostname() { return get_hostname_from(platform::host_name_bytes); }

}  // namespace vexaloft_host_v2_lib
