/*
 * Checks which commands a window may call and which links the shell may open. A catalogue of
 * plug-in permissions is built first and a permission list is derived from it; `check_command`
 * then judges a command key, a window label and the call's origin against that list. The tests pin
 * the sizes of both structures before trying single decisions, so a changed grant shows up as a
 * number and as a verdict. Link checking is separate: a hand-written matcher is compared with
 * fixed examples, very long inputs and the regular expression it stands for.
 */
#include "src/lib/acl.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/text.h"

namespace vexaloft_host_v2_lib::acl {
namespace {

// The test framework creates a new fixture object for each test, so a test may edit `list` without
// affecting the others.
class WindowPermissions : public ::testing::Test {
 protected:
  PermissionCatalogue catalogue = build_permission_catalogue();
  // Members are initialised in the order of declaration, so `catalogue` has to stay above this
  // line.
  PermissionList list = build_permission_list(catalogue);

  // A local call uses the shorter overload. A remote one passes the window's label for the webview
  // too and a page address that is not the program's own.
  CheckOutcome check(std::string_view key, std::string_view window, bool local = true) {
    return local ? check_command(list, key, window, true)
                 : check_command(list, key, window, window, CallOrigin{false, "https://evil.example/"});
  }
};

TEST_F(WindowPermissions, CatalogueHasItsGroupsPermissionsAndDefaultSets) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, defaults;
  };
  // Each command has one allow and one deny permission, so the second number is twice the first:
  // 178 commands give the 356 permissions checked below. "core" has no commands of its own, yet
  // its default set has nine entries.
  const std::vector<Row> rows = {
      {"autostart", 3, 6, 3},     {"core", 0, 0, 9},          {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},    {"core:image", 5, 10, 5},   {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},    {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28}, {"credentials", 7, 14, 6},
      {"shell", 5, 10, 1},
  };
  ASSERT_EQ(catalogue.groups.size(), 13u);
  EXPECT_EQ(catalogue.permission_count(), 356u);
  for (const auto& r : rows) {
    const auto* g = catalogue.group(r.key);
    ASSERT_NE(g, nullptr) << r.key;
    EXPECT_EQ(g->commands.size(), r.commands) << r.key;
    EXPECT_EQ(g->permissions.size(), r.permissions) << r.key;
    EXPECT_EQ(g->default_set.size(), r.defaults) << r.key;
    // A set drops duplicates, so equal sizes mean that no command is listed twice in a group.
    std::set<std::string> unique(g->commands.begin(), g->commands.end());
    EXPECT_EQ(unique.size(), g->commands.size()) << r.key;
  }
  // Identifiers: allow-/deny- and the command with hyphens for underscores.
  const auto* window = catalogue.group("core:window");
  const auto it = std::find_if(window->permissions.begin(), window->permissions.end(),
                               [](const Permission& p) { return p.identifier == "deny-start-dragging"; });
  // `it` may be dereferenced only after this check, since a failed search returns the end
  // iterator.
  ASSERT_NE(it, window->permissions.end());
  EXPECT_EQ(it->commands_deny, std::vector<std::string>{"start_dragging"});
  EXPECT_TRUE(it->commands_allow.empty());
  EXPECT_EQ(catalogue.group("shell")->default_set, std::vector<std::string>{"allow-open"});
}

// The core groups' default sets give 92 commands, autostart 3 and shell 1, which makes 96. Window
// has 35 commands instead of its default 28, and these seven more lead to 103.
TEST_F(WindowPermissions, ListGrants103CommandsToTheThreeWindowsForLocalPagesOnly) {
  EXPECT_EQ(list.allowed.size(), 103u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_TRUE(list.command_scopes.empty());
  EXPECT_TRUE(list.global_scopes.empty());
  // With this flag off, a local call to one of the program's own commands comes out as unchecked
  // and not as refused.
  EXPECT_FALSE(list.checks_app_commands);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : list.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    // A single grant names the three windows together, has no webview patterns and applies to
    // local pages.
    EXPECT_EQ(grants[0], (CommandGrant{OriginKind::local, {}, {"main", "notifications", "splashscreen"}, {}, {}}));
    // The plug-in name has no "core:" prefix here: the catalogue's group "core:window" is counted
    // as "window".
    ++per_plugin[parse_plugin_key(key)->plugin];
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"autostart", 3}, {"event", 4}, {"image", 5},
                                                     {"menu", 22}, {"path", 8}, {"resources", 1}, {"shell", 1},
                                                     {"tray", 12}, {"webview", 4}, {"window", 35}}));
}

TEST_F(WindowPermissions, ChecksFollowTheGrants) {
  using V = CheckOutcome::Verdict;
  struct Case {
    const char* key;
    const char* window;
    bool local;
    V verdict;
  };
  // Refused means that a plug-in command lacks a grant for this window and origin. Unchecked means
  // that the key is not a plug-in key, so the list has no say. Malformed keys that begin with
  // "plugin:" are refused and not passed on as unchecked.
  const std::vector<Case> cases = {
      {"plugin:window|minimize", "notifications", true, V::allowed},
      {"plugin:window|hide", "notifications", true, V::allowed},
      {"plugin:window|minimize", "main", true, V::allowed},
      {"plugin:window|hide", "splashscreen", true, V::allowed},
      {"plugin:window|start_dragging", "splashscreen", true, V::allowed},
      {"plugin:window|internal_toggle_maximize", "main", true, V::allowed},
      {"plugin:window|is_visible", "main", true, V::allowed},
      {"plugin:app|version", "main", true, V::allowed},
      {"plugin:app|identifier", "splashscreen", true, V::allowed},
      {"plugin:autostart|enable", "main", true, V::allowed},
      {"plugin:event|listen", "notifications", true, V::allowed},
      {"plugin:event|unlisten", "notifications", true, V::allowed},
      {"plugin:shell|open", "main", true, V::allowed},
      {"plugin:window|maximize", "main", true, V::refused},
      {"plugin:window|set_size", "main", true, V::refused},
      {"plugin:window|set_size", "splashscreen", true, V::refused},
      {"plugin:window|set_size", "notifications", true, V::refused},
      {"plugin:window|unminimize", "main", true, V::refused},
      {"plugin:webview|create_webview_window", "main", true, V::refused},
      {"plugin:app|app_hide", "main", true, V::refused},
      {"plugin:shell|execute", "main", true, V::refused},
      {"plugin:shell|spawn", "main", true, V::refused},
      {"plugin:credentials|get_password", "main", true, V::refused},
      {"plugin:credentials|ping", "notifications", true, V::refused},
      {"plugin:window|minimize", "Main", true, V::refused},  // labels compare exactly
      {"plugin:event|listen", "devtools", true, V::refused},
      {"plugin:event|listen", "", true, V::refused},
      {"plugin:event|listen", "main", false, V::refused},  // not the program's own page
      {"plugin:window", "main", true, V::refused},
      {"plugin:|", "main", true, V::refused},
      {"PLUGIN:window|minimize", "main", true, V::unchecked},  // not a plug-in key: an app command
      {"get_api_token", "main", true, V::unchecked},
      {"store_api_token", "anything", true, V::unchecked},
      {"no_such_command", "main", true, V::unchecked},  // the dispatcher says "not found"
      {"get_api_token", "main", false, V::refused},     // remote page: app commands are checked too
  };
  for (const auto& c : cases) {
    const auto out = check(c.key, c.window, c.local);
    EXPECT_EQ(out.verdict, c.verdict) << c.key << " from " << c.window << (c.local ? "" : " (remote)");
    // An unchecked command may run as far as this list is concerned, so `may_run()` is false for a
    // refusal alone.
    EXPECT_EQ(out.may_run(), c.verdict != V::refused);
    if (c.verdict == V::allowed) {
      // The list holds one grant per key, so an allowed call reports exactly that one.
      EXPECT_EQ(out.grants.size(), 1u);
    }
  }
  EXPECT_EQ(check("plugin:window|maximize", "main").refusal(), "Command plugin:window|maximize not allowed by ACL");
}

TEST_F(WindowPermissions, DeniedEntriesAndWebviewPatternsAreHonoured) {
  // Not used by this program's list, but the check must respect them.
  list.denied["plugin:window|hide"] = list.allowed["plugin:window|hide"];
  EXPECT_FALSE(check("plugin:window|hide", "main").may_run());
  // The window patterns are empty, so only the webview label can match: "dashboard" fits "dash*"
  // and "splash" does not, while the window is "other" both times.
  list.allowed["plugin:window|set_size"] = {CommandGrant{OriginKind::local, {}, {}, {"dash*"}, {}}};
  EXPECT_TRUE(check_command(list, "plugin:window|set_size", "other", "dashboard", {}).may_run());
  EXPECT_FALSE(check_command(list, "plugin:window|set_size", "other", "splash", {}).may_run());
  // This grant accepts any window but is bound to remote pages under one address, so a local call
  // is refused although its window matches.
  list.allowed["plugin:window|center"] = {CommandGrant{OriginKind::remote, "https://app.example/*", {"*"}, {}, {}}};
  EXPECT_TRUE(check_command(list, "plugin:window|center", "w", "w", {false, "https://app.example/x"}).may_run());
  EXPECT_FALSE(check_command(list, "plugin:window|center", "w", "w", {true, ""}).may_run());
}

TEST(Glob, MatchesLabels) {
  // A star may stand for nothing, while a question mark needs exactly one character, so "m?in"
  // does not match "mn". In "a*b*c" the order counts: "acb" has no c after its b.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"main", "main", true},  {"main", "mains", false}, {"main", "", false}, {"*", "", true},
      {"*", "anything", true}, {"m*n", "main", true},    {"m?in", "main", true}, {"m?in", "mn", false},
      {"*-*", "a-b", true},    {"a*b*c", "abxbc", true}, {"a*b*c", "acb", false}, {"***", "x", true},
  };
  for (const auto& [pattern, label, want] : cases) EXPECT_EQ(glob_match(pattern, label), want) << pattern << " " << label;
}

TEST(ShellOpenScope, OpensOnlyTheAddressesItsPatternAllows) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://enrol.quillory.example/device", true},
      {"http://a1", true},
      {"https://_x", true},
      {"mailto:help@quillory.example", true},
      {"mailto:ab", true},
      {"tel:0123", true},
      {"https://", false},
      {"https://a", false},  // needs a word character and at least one more
      {"mailto:a", false},
      {"file:///etc/passwd", false},
      {"ftp://files.example", false},
      {"javascript:alert(1)", false},
      {"HTTPS://upper.example", false},
      {" https://lead.example", false},
      {"https://-dash.example", false},
      {"", false},
      {"https://a\nb", false},  // the character after the first word character is no line break
      {"https://a\rb", false},
      {"https://ab\n", true},
      {"tel:1\t", true},
      {std::string("https://a\0", 10), true},
      {"https://\xC3\xA9x", false},  // \w is ASCII only
      {"mailto:x\xC3\xA9", true},
      {"http:/a1", false},
      {"https:/a1", false},
  };
  // The refusal has the same text for each address and quotes the pattern, not the address.
  const std::string refusal =
      R"(Scoped command argument at position 0 was found, but failed regex validation ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
  for (const auto& [path, ok] : cases) {
    const auto r = check_shell_open_scope(path);
    EXPECT_EQ(r.has_value(), ok) << path;
    if (!r) {
      EXPECT_EQ(r.error().message, refusal);
    }
  }
}

// Links of any length are checked without growing the stack with them.
TEST(ShellOpenScope, LongLinks) {
  // The four links cover different paths through long input: a long run of word characters, a long
  // rest after a single one, a long text with no word character at the start, and a wrong scheme.
  const std::string tail(200'000, 'a');
  EXPECT_TRUE(check_shell_open_scope("https://" + tail + "/x.html").has_value());
  EXPECT_TRUE(check_shell_open_scope("https://a" + std::string(200'000, '/')).has_value());
  EXPECT_FALSE(check_shell_open_scope("https://" + std::string(200'009, '-')).has_value());
  EXPECT_FALSE(check_shell_open_scope("ftp://" + tail).has_value());
}

// The plain matcher and the pattern agree on every short text made of the
// characters that decide a match.
TEST(ShellOpenScope, AgreesWithThePatternOnShortTexts) {
  // The expression is built from the program's own constant, so a change to that pattern is
  // compared with the matcher here as well.
  const std::regex pattern{std::string(kShellOpenPattern)};
  // The characters cover the cases that matter: word characters, other printable ones, the two
  // line breaks, a NUL and a byte outside ASCII. The braces list single characters, so the NUL
  // does not end the string.
  const std::string alphabet{'a', '_', '-', '/', ':', '\n', '\r', '\0', '\xC3'};
  // Complete prefixes are mixed with ones that lack a slash, a colon or more, so that near misses
  // are compared too.
  for (const std::string prefix : {"", "mailto:", "tel:", "http://", "https://", "https:/", "http:", "tel"}) {
    // Every text of up to three characters after the prefix.
    std::vector<std::string> texts{prefix};
    for (std::size_t len = 0; len < 3; ++len) {
      // The size is fixed before the inner loop because that loop appends to the same vector.
      const auto size = texts.size();
      for (std::size_t i = 0; i < size; ++i) {
        // Shorter texts were extended in an earlier round, and skipping them avoids duplicates.
        // The rounds add 9, 81 and 729 texts, which with the bare prefix makes 820 for each
        // prefix.
        if (texts[i].size() != prefix.size() + len) continue;
        for (char c : alphabet) texts.push_back(texts[i] + c);
      }
    }
    for (const auto& t : texts) {
      // Passing iterators lets the search run over the full length, including any NUL.
      const bool want = std::regex_search(t.begin(), t.end(), pattern);
      // Quoting makes control characters and other unprintable bytes readable in a failure
      // message.
      EXPECT_EQ(check_shell_open_scope(t).has_value(), want) << platform::text::debug_quote(t);
    }
  }
}

}  // namespace
}  // namespace vexaloft_host_v2_lib::acl
