/*
 * Takes a page's call to the code that serves it and turns the outcome into one resolve or reject
 * of the call's reply. route_call splits by prefix: a plug-in call must pass the permission check
 * and the nesting limit before plugin_command picks a handler, while other names go to the
 * dispatcher made by app_dispatcher. The plug-in handlers return a JSON result or an error, and
 * answer sends it. Application commands reply through a callback instead, because a task command
 * may finish long after route_call has returned.
 */
#include "src/lib/bridge.h"

#include <atomic>
#include <cstdlib>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/runtime.h"
#include "src/lib/acl.h"
#include "src/lib/autostart.h"

namespace vexaloft_host_v2_lib {
namespace {

constexpr const char* kLog = "vexaloft_host_v2_lib";
using platform::desktop::Call;

// Shared by all windows, so a listener id is not handed out twice in one run. Ids are not recorded
// here: unlisten answers null whatever id it is given.
std::atomic<uint64_t> next_listener_id{1};

// The replace handler matters for text that is not valid UTF-8, such as a window title: plain dump
// would throw and leave the call unanswered, while this puts a replacement character in its place.
void answer(Call& call, const platform::Result<nlohmann::json>& r) {
  if (r) {
    call.reply->resolve(r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    call.reply->reject(r.error().message);
  }
}

// For operations with nothing to return: success becomes JSON null, and an error passes through
// unchanged.
platform::Result<nlohmann::json> done(const platform::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(nullptr);
}

template <class T>
platform::Result<nlohmann::json> value(const platform::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(*r);
}

platform::Result<nlohmann::json> not_supported(const std::string& key) {
  return platform::fail("Command " + key + " is not supported by this shell");
}

// The window a window command acts on: its "label" argument, else the caller.
std::string target_label(const Call& call) {
  // A missing label, a label that is not a string, or arguments that are not an object all fall
  // back to the calling window.
  auto it = call.args.find("label");
  if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  return call.window;
}

// Runs one window operation on the target window. The command names are tried in turn, and one
// that matches none ends in the not supported error at the bottom.
platform::Result<nlohmann::json> window_command(ShellApp& app, const std::string& cmd, const Call& call) {
  auto* w = app.windows();
  if (!w) return platform::fail("the application's windows are gone");
  const std::string label = target_label(call);
  if (cmd == "minimize") return done(w->minimize(label));
  if (cmd == "hide") return done(w->hide(label));
  if (cmd == "show") return done(w->show(label));
  // As the window's close button: main hides (and says so), others go.
  if (cmd == "close") return done(w->request_close(label));
  if (cmd == "center") return done(w->center(label));
  if (cmd == "start_dragging") return done(w->start_dragging(label));
  if (cmd == "toggle_maximize") return done(w->toggle_maximize(label));
  if (cmd == "internal_toggle_maximize") {
    // Only windows that may be resized take the double click in a drag area.
    for (const auto& spec : app.config().windows) {
      // Answers null, as a successful toggle does, so a double click on a fixed-size window is no
      // error for the page. A label that the configuration does not list is not held back here.
      if (spec.label == label && !spec.resizable) return nlohmann::json(nullptr);
    }
    return done(w->toggle_maximize(label));
  }
  if (cmd == "is_visible") return value(w->is_visible(label));
  if (cmd == "is_maximized") return value(w->is_maximized(label));
  if (cmd == "is_focused") return value(w->is_focused(label));
  if (cmd == "title") return value(w->title(label));
  if (cmd == "scale_factor") return value(w->scale_factor(label));
  if (cmd == "outer_size" || cmd == "inner_size") {
    auto s = w->outer_size(label);
    if (!s) return std::unexpected(s.error());
    return nlohmann::json{{"width", s->width}, {"height", s->height}};
  }
  if (cmd == "outer_position" || cmd == "inner_position") {
    auto p = w->outer_position(label);
    if (!p) return std::unexpected(p.error());
    return nlohmann::json{{"x", p->x}, {"y", p->y}};
  }
  if (cmd == "get_all_windows") return nlohmann::json(w->labels());
  return not_supported("plugin:window|" + cmd);
}

platform::Result<nlohmann::json> autostart_command(ShellApp& app, const std::string& cmd) {
  const auto& id = app.config().identifier;
  if (cmd == "is_enabled") return value(autostart::is_enabled(id));
  if (cmd == "disable") return done(autostart::disable(id));
  if (cmd == "enable") {
    // The entry has to name the running program's own path, so it is looked up on each enable;
    // without it nothing is written.
    auto exe = platform::program_path();
    if (!exe) return std::unexpected(exe.error());
    return done(autostart::enable(id, app.config().product_name, *exe));
  }
  return not_supported("plugin:autostart|" + cmd);
}

// Opens an address with the desktop's default handler, started from an
// argument vector (never a shell). $QUILLORY_OPENER replaces xdg-open.
platform::Result<nlohmann::json> open_path(ShellApp& app, const Call& call) {
  auto it = call.args.find("path");
  if (it == call.args.end() || !it->is_string()) {
    return platform::fail("invalid args `path` for command `open`: expected a string");
  }
  const std::string path = it->get<std::string>();
  // The scope check comes before anything is started, so a refused path never reaches the opener.
  if (auto scope = acl::check_shell_open_scope(path); !scope) return std::unexpected(scope.error());
  // A variable that is set but empty counts as unset.
  const char* opener = std::getenv("QUILLORY_OPENER");
  std::vector<std::string> argv{opener && *opener ? opener : "xdg-open", path};
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::Stdio::Null;
  opts.stderr_mode = platform::Stdio::Null;
  auto child = platform::Child::spawn(app.runtime(), argv, opts);
  if (!child) return platform::fail("cannot start " + argv[0] + ": " + child.error().message());
  // Main thread -> runtime: the opener is reaped there.
  platform::spawn(
      app.runtime(),
      [c = std::shared_ptr<platform::Child>(std::move(*child))]() -> platform::awaitable<void> {
        co_await c->wait();
      },
      kLog, "link opener");
  // Null means that the opener was started, not that it managed to open the path; its exit status
  // is not reported to the page.
  return nlohmann::json(nullptr);
}

void plugin_command(ShellApp& app, Call& call) {
  const std::string_view key = call.cmd;
  const auto bar = key.find('|');
  // Skips the 7 characters of "plugin:". In "plugin:window|close" the bar is at 13, so the plug-in
  // is the 6 characters "window" and the command is "close". Without a bar the whole rest is the
  // plug-in and the command is empty.
  const std::string plugin(key.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7));
  const std::string cmd(bar == std::string_view::npos ? "" : key.substr(bar + 1));
  const auto& cfg = app.config();
  // Starts as the refusal and is overwritten only by a branch that knows the command, so an
  // unknown plug-in or command is still answered.
  platform::Result<nlohmann::json> r = not_supported(call.cmd);
  if (plugin == "app") {
    if (cmd == "version") r = nlohmann::json(cfg.version);
    if (cmd == "identifier") r = nlohmann::json(cfg.identifier);
    if (cmd == "name") r = nlohmann::json(cfg.product_name);
  } else if (plugin == "event") {
    if (cmd == "listen") r = nlohmann::json(next_listener_id.fetch_add(1));
    if (cmd == "unlisten") r = nlohmann::json(nullptr);
    if (cmd == "emit") {
      auto ev = call.args.find("event");
      if (ev == call.args.end() || !ev->is_string()) {
        r = platform::fail("invalid args `event` for command `emit`: expected a string");
      } else {
        auto payload = call.args.find("payload");
        // An absent payload is emitted as JSON null.
        r = done(app.emit(ev->get<std::string>(), payload == call.args.end() ? nlohmann::json() : *payload));
      }
    }
  } else if (plugin == "window") {
    r = window_command(app, cmd, call);
  } else if (plugin == "shell" && cmd == "open") {
    r = open_path(app, call);
  } else if (plugin == "autostart") {
    r = autostart_command(app, cmd);
  }
  answer(call, r);
}

}  // namespace

Dispatcher app_dispatcher(std::shared_ptr<CommandBodies> bodies, platform::asio::any_io_executor runtime) {
  return [bodies = std::move(bodies), runtime = std::move(runtime)](Call& call) {
    // The responder holds its own copy of the reply handle, so a task can still answer once this
    // Call is gone.
    CommandCall command{call.cmd, call.args, [reply = call.reply](CommandResult r) {
                          if (r) {
                            reply->resolve(r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                          } else {
                            reply->reject(r.error().message);
                          }
                        }};
    return dispatch_command(std::move(command), bodies, runtime);
  };
}

void route_call(ShellApp& app, const Dispatcher& dispatch, Call call) {
  if (call.cmd.starts_with("plugin:")) {
    const auto& allows = app.config().allows;
    // Without a permission function every plug-in command is refused. The check uses the calling
    // window, not the label a window command may name as its target.
    if (!allows || !allows(call.window, call.cmd)) {
      call.reply->reject("Command " + call.cmd + " not allowed by ACL");
      return;
    }
    // Done before a handler can copy or emit the arguments. Application commands get the same
    // check in dispatch_command.
    if (args_nest_too_deep(call.args)) {
      call.reply->reject(too_deep_args_text(call.cmd));
      return;
    }
    plugin_command(app, call);
    return;
  }
  // A false from the dispatcher means that nothing has answered yet, so the rejection here is the
  // only reply. An empty dispatcher makes every application command unknown.
  if (!dispatch || !dispatch(call)) call.reply->reject(unknown_command_text(call.cmd));
}

}  // namespace vexaloft_host_v2_lib
