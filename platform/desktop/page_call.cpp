/*
 * Turns the JSON text of a page's call into a command and its arguments, or into a rejection text
 * for the page. A parser callback drops values that nest too deep while the text is being read,
 * and the checks on the result then run from the general to the specific, so that a rejection
 * names the command once it is known.
 */
#include "platform/desktop/page_call.h"

#include <fmt/format.h>

#include "platform/json_text.h"

namespace platform::desktop {
namespace {

std::string args_error(std::string_view cmd, std::string_view cause) {
  return fmt::format("invalid args for command {}: {}", cmd, cause);
}

std::string too_large_cause() { return fmt::format("message exceeds {} bytes", kMaxCallBytes); }

}  // namespace

platform::Result<PageCall> read_page_call(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // Values nested too deep are dropped as they start (the parser itself keeps
  // no recursion); whether one of them was in `args` is noted.
  bool args_too_deep = false;
  // Changed by top-level keys only, so it stays set throughout everything nested inside args.
  bool in_args = false;
  auto keep = [&](int depth, Event event, nlohmann::json& parsed) {
    if (event == Event::key && depth == 1) {
      in_args = parsed.is_string() && parsed.get_ref<const std::string&>() == "args";
    }
    // The root object starts at depth 0 and the value of args at depth 1, which makes args the
    // first level.
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) > platform::text::kMaxJsonDepth) {
      if (in_args) args_too_deep = true;
      return false;
    }
    return true;
  };
  auto msg = nlohmann::json::parse(text, keep, false);
  if (msg.is_discarded() || !msg.is_object()) return platform::fail("invalid call");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return platform::fail("invalid call");
  PageCall call{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
  // Comes before args is looked at, because the dropped value is no longer in the tree and the
  // rest could pass as a valid call.
  if (args_too_deep) return platform::fail(args_error(call.cmd, "recursion limit exceeded"));
  // Moved, never copied: copies of JSON values recurse.
  if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) call.args = std::move(*args);
  if (!call.args.is_object()) return platform::fail(args_error(call.cmd, "expected an object"));
  return call;
}

std::string too_large_call_text(std::string_view head) {
  // The page's half writes {"cmd":"<name>","args":...}.
  constexpr std::string_view lead = "{\"cmd\":\"";
  if (head.starts_with(lead)) {
    for (std::size_t i = lead.size(); i < head.size(); ++i) {
      // Skips the escaped character, so an escaped quote does not end the name.
      if (head[i] == '\\') {
        ++i;
      } else if (head[i] == '"') {
        // Cuts out the name with both quotes and lets the parser undo its escapes. For {"cmd":"ab"
        // the lead is 8 long and the closing quote is at 10, so 4 characters from 7 give "ab" in
        // quotes.
        auto name = nlohmann::json::parse(head.substr(lead.size() - 1, i - lead.size() + 2), nullptr, false);
        if (name.is_string()) return args_error(name.get<std::string>(), too_large_cause());
        break;
      }
    }
  }
  return "invalid call: " + too_large_cause();
}

}  // namespace platform::desktop
