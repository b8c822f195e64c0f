#pragma once
// Window permissions: which commands of the desktop shell and its plug-ins
// ("plugin:<plugin>|<command>") each window may call, as built-in data.
//
// The catalogue describes every permission the shell and its plug-ins
// offer; the list, drawn from it, grants 103 commands to the three windows
// for the program's own pages only. check_command is what the shell asks for
// every call that arrives through the bridge.
//
// Thread safety: the data is immutable once built; every function is pure.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vexaloft_host_v2_lib::acl {

// --- catalogue ---

// One permission: allows or denies exactly the listed commands.
struct Permission {
  std::string identifier;  // "allow-set-size", "deny-set-size"
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
};

// A group of permissions ("core:window", "autostart", ...) and its default
// set, which names permissions of the group or other sets ("core:app:default").
struct PermissionGroup {
  std::string key;
  std::vector<std::string> commands;  // the group's commands, catalogue order
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;
};

struct PermissionCatalogue {
  std::vector<PermissionGroup> groups;
  std::size_t permission_count() const;
  const PermissionGroup* group(std::string_view key) const;
};

// The plug-in a group's commands are called through ("core:window" -> "window").
std::string plugin_of_group(std::string_view group_key);

// --- list ---

enum class OriginKind { local, remote };

struct CommandGrant {
  OriginKind origin = OriginKind::local;
  std::string remote_pattern;         // remote origins only (none exist here)
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::size_t> scope;   // index into command_scopes
  bool operator==(const CommandGrant&) const = default;
};

struct PermissionList {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::vector<std::string> command_scopes;             // empty here
  std::map<std::string, std::string> global_scopes;    // empty here
  bool checks_app_commands = false;
};

PermissionCatalogue build_permission_catalogue();
// The grants: the default sets of the nine core groups and of "autostart",
// the shell's open command and seven single window permissions, each granted
// to "main", "notifications" and "splashscreen" for local pages.
PermissionList build_permission_list(const PermissionCatalogue& catalogue);

// --- the check ---

// The page a call comes from: the program's own pages are local.
struct CallOrigin {
  bool local = true;
  std::string url;  // a remote page's address
};

struct CheckOutcome {
  enum class Verdict {
    unchecked,  // an application command from a local page: straight to the dispatcher
    allowed,    // matching grants found
    refused,    // refusal() is the call's rejection
  } verdict = Verdict::refused;
  std::vector<CommandGrant> grants;
  std::string key;  // as called

  bool may_run() const { return verdict != Verdict::refused; }
  // "Command {} not allowed by ACL"
  std::string refusal() const;
};

// Checks one call. `webview` is the calling webview's label (each window of
// this program holds one webview with the window's label).
CheckOutcome check_command(const PermissionList& list, std::string_view key, std::string_view window,
                           std::string_view webview, const CallOrigin& origin);

// The same for this program's windows, whose single webview carries the
// window's label; `local` says whether the page is the program's own.
inline CheckOutcome check_command(const PermissionList& list, std::string_view key, std::string_view window,
                                  bool local) {
  return check_command(list, key, window, window, CallOrigin{local, {}});
}

// Whether `label` matches a glob pattern ('*' any run, '?' one byte, others literal).
bool glob_match(std::string_view pattern, std::string_view label);

// A plug-in command key split: "plugin:window|minimize" -> {"window", "minimize"};
// nothing for an application command (no "plugin:" prefix).
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> parse_plugin_key(std::string_view key);

// --- the shell plug-in's open scope ---

inline constexpr std::string_view kShellOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Success when "plugin:shell|open" may open `path`; otherwise "Scoped command
// argument at position 0 was found, but failed regex validation {pattern}".
platform::Result<void> check_shell_open_scope(std::string_view path);

}  // namespace vexaloft_host_v2_lib::acl
