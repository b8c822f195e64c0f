/*
 * Turns a static table of command groups into a permission catalogue, draws from it the plug-in
 * commands the windows may call, and judges single calls against that list. The catalogue has to
 * be built first, because the list is made by resolving identifiers through it, following default
 * sets down to keys such as plugin:window|center. After that a check needs just the finished list:
 * it looks up the key and keeps the grants whose origin and label patterns fit the caller. The
 * argument of the shell's open command is judged by a separate test that check_command does not
 * call.
 */
#include "src/lib/acl.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace vexaloft_host_v2_lib::acl {
namespace {

// Holds views onto string literals, so no text is owned here. A default with a colon names another
// set; one without is a command of the same group and must also appear in `commands`, or its
// identifier matches no permission when resolved.
struct GroupSpec {
  std::string_view key;
  std::vector<std::string_view> commands;
  // Default set: commands allowed by it (for "core": the default sets it names).
  std::vector<std::string_view> defaults;
};

// The catalogue's source: every group's commands and default set.
const std::vector<GroupSpec>& group_specs() {
  // Built once, on the first call. A command listed here is merely described; it is granted when
  // window_capability reaches it. The credentials group and the shell's execute, kill, spawn and
  // stdin_write are not reached, so calls to them are refused.
  static const std::vector<GroupSpec> specs = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"disable", "enable", "is_enabled"}},
      {"core",
       {},
       {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
        "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window",
       {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
        "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
        "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
        "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
        "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
        "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
       // The queries (state of a window, the monitors, the cursor) and the
       // maximize toggle of a title-bar double click.
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"credentials",
       {"delete_password", "delete_secret", "get_password", "get_secret", "ping", "set_password", "set_secret"},
       {"delete_password", "delete_secret", "get_password", "get_secret", "set_password", "set_secret"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
  };
  return specs;
}

// Underscores become hyphens in the identifier alone: "allow" and "set_icon" give
// "allow-set-icon", while the command keeps its own spelling. Permissions and default sets both
// get their names here, which lets resolve compare them as plain text.
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string id = fmt::format("{}-{}", verb, command);
  std::replace(id.begin(), id.end(), '_', '-');
  return id;
}

// What the windows are granted, in catalogue identifiers.
const std::vector<std::string_view>& window_capability() {
  // An entry added here is granted to all three windows at once. The total adds up as
  // 8+4+5+22+8+1+12+4+28 = 92 keys from the core sets, 3 from autostart, 1 from the shell and 7
  // single window permissions: 103.
  static const std::vector<std::string_view> ids = {
      "core:default",           "autostart:default",           "shell:allow-open",
      "core:window:allow-center", "core:window:allow-close",   "core:window:allow-hide",
      "core:window:allow-minimize", "core:window:allow-show",  "core:window:allow-start-dragging",
      "core:window:allow-toggle-maximize",
  };
  return ids;
}

// Resolves a permission or set identifier ("group:name") to plug-in command keys.
void resolve(const PermissionCatalogue& cat, std::string_view id, std::set<std::string>& keys) {
  // The last colon is the separator because group keys hold colons too: "core:window:allow-center"
  // splits into "core:window" and "allow-center". Without a colon, npos + 1 wraps to 0 and both
  // parts are the whole identifier.
  const auto colon = id.rfind(':');
  const std::string_view group_key = id.substr(0, colon);
  const std::string_view name = id.substr(colon + 1);
  const PermissionGroup* g = cat.group(group_key);
  // An unknown group, like an unknown name further down, adds no key and raises no error, so a
  // misspelt identifier shows up later as a refused call.
  if (!g) return;
  if (name == "default") {
    // An entry with a colon is a full identifier and is followed as it stands; a bare one gets its
    // group in front, so "allow-emit" becomes "core:event:allow-emit". The recursion ends because
    // the sets named by "core" hold bare entries; the table must stay free of sets that lead back
    // to themselves.
    for (const auto& entry : g->default_set) {
      if (entry.find(':') != std::string::npos)
        resolve(cat, entry, keys);
      else
        resolve(cat, fmt::format("{}:{}", g->key, entry), keys);
    }
    return;
  }
  for (const auto& p : g->permissions) {
    if (p.identifier != name) continue;
    // The key is made from the command, underscores included, since that is the form a call
    // carries. A deny permission has an empty commands_allow and so contributes nothing.
    for (const auto& c : p.commands_allow) keys.insert(fmt::format("plugin:{}|{}", plugin_of_group(g->key), c));
  }
}

// A local grant ignores the url, and a remote grant does not fit a local page even if its pattern
// is "*".
bool origin_matches(const CommandGrant& g, const CallOrigin& o) {
  if (g.origin == OriginKind::local) return o.local;
  return !o.local && glob_match(g.remote_pattern, o.url);
}

// An empty pattern list matches nothing, rather than everything.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, label); });
}

}  // namespace

// Each command yields an allow and a deny permission, so the three autostart commands count as 6.
std::size_t PermissionCatalogue::permission_count() const {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.permissions.size();
  return n;
}

// The pointer leads into `groups` and is good until that vector changes or the catalogue goes
// away. Null means the key is unknown.
const PermissionGroup* PermissionCatalogue::group(std::string_view key) const {
  for (const auto& g : groups)
    if (g.key == key) return &g;
  return nullptr;
}

std::string plugin_of_group(std::string_view group_key) {
  // 5 is the length of "core:". The bare key "core" lacks the colon and stays whole.
  if (group_key.starts_with("core:")) group_key.remove_prefix(5);
  return std::string(group_key);
}

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue cat;
  for (const auto& spec : group_specs()) {
    PermissionGroup g;
    g.key = spec.key;
    for (auto c : spec.commands) {
      g.commands.emplace_back(c);
      // The braces fill identifier, commands_allow and commands_deny in that order; swapping the
      // last two would turn an allow permission into a deny.
      g.permissions.push_back({permission_name("allow", c), {std::string(c)}, {}});
      g.permissions.push_back({permission_name("deny", c), {}, {std::string(c)}});
    }
    for (auto d : spec.defaults)
      g.default_set.push_back(d.find(':') != std::string_view::npos ? std::string(d) : permission_name("allow", d));
    cat.groups.push_back(std::move(g));
  }
  return cat;
}

PermissionList build_permission_list(const PermissionCatalogue& catalogue) {
  // A set, so a command reached by two identifiers still gets a single grant.
  std::set<std::string> keys;
  for (auto id : window_capability()) resolve(catalogue, id, keys);
  PermissionList list;
  // The webview list is left empty, so a match rests on the window label alone. `denied` and
  // checks_app_commands also keep their defaults: nothing is denied outright, and application
  // commands from local pages go unchecked.
  const CommandGrant grant{OriginKind::local, {}, {"main", "notifications", "splashscreen"}, {}, std::nullopt};
  for (const auto& k : keys) list.allowed.emplace(k, std::vector<CommandGrant>{grant});
  return list;
}

std::string CheckOutcome::refusal() const { return fmt::format("Command {} not allowed by ACL", key); }

std::optional<PluginCommand> parse_plugin_key(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  // The first bar separates the parts. A key without one still counts as a plug-in command, with
  // an empty command name, so check_command looks it up instead of letting it through as an
  // application command.
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return PluginCommand{std::string(key), {}};
  return PluginCommand{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

CheckOutcome check_command(const PermissionList& list, std::string_view key, std::string_view window,
                           std::string_view webview, const CallOrigin& origin) {
  // The verdict starts as refused, so the early returns below refuse unless they set something
  // else.
  CheckOutcome out;
  out.key = std::string(key);
  const bool plugin = parse_plugin_key(key).has_value();
  // An application command from a remote page does not take this way out; it needs a grant like a
  // plug-in command.
  if (!plugin && origin.local && !list.checks_app_commands) {
    out.verdict = CheckOutcome::Verdict::unchecked;
    return out;
  }
  // Denial comes before the allowed lookup and wins over it. The key's presence is enough: the
  // grants stored under it are not compared with the caller.
  if (list.denied.contains(key)) return out;
  const auto it = list.allowed.find(key);
  if (it == list.allowed.end()) return out;
  for (const auto& g : it->second) {
    if (!origin_matches(g, origin)) continue;
    // Either label is enough. The fitting grants are collected instead of stopping at the first,
    // so the caller receives all of them.
    if (any_match(g.webviews, webview) || any_match(g.windows, window)) out.grants.push_back(g);
  }
  if (!out.grants.empty()) out.verdict = CheckOutcome::Verdict::allowed;
  return out;
}

// Tracing "a*c" on "abcc": 'a' matches, the star first takes nothing, 'c' fails on 'b' so the star
// takes it, 'c' matches the third byte, the pattern runs out, and the star grows once more so that
// 'c' meets the last byte.
bool glob_match(std::string_view pattern, std::string_view label) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // Tested before the literal comparison, or a '*' in the label would use up the pattern's star
    // as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Retry just after the star with one more byte given to it. Returning to the last star is
      // enough, since an earlier one taking more could not open a match that this one cannot
      // reach.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may stand for nothing, so "main*" matches "main"; other leftover pattern
  // characters mean no match. An empty pattern matches just an empty label.
  return p == pattern.size();
}

namespace {

// A word character of the pattern's \w: ASCII letters, digits and '_'.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The pattern, matched by hand in one pass (a backtracking regex engine
// recursed once per character and ran out of stack on long links): one of
// the four prefixes, a word character, then any one character but a line
// break; the rest of the text is not looked at.
platform::Result<void> check_shell_open_scope(std::string_view path) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!path.starts_with(prefix)) continue;
    const auto rest = path.substr(prefix.size());
    // Two characters are the minimum, because the pattern wants one more after the word character:
    // "tel:5" fails and "tel:55" passes. The size test must come first, as it guards both index
    // reads.
    if (rest.size() >= 2 && is_word(rest[0]) && rest[1] != '\n' && rest[1] != '\r') return {};
  }
  return platform::fail(fmt::format(
      "Scoped command argument at position {} was found, but failed regex validation {}", 0, kShellOpenPattern));
}

}  // namespace vexaloft_host_v2_lib::acl
