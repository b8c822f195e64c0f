#include "host/frame_log.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include <optional>
#include <unordered_set>
#include <vector>

namespace TarnWickV2::host {
namespace {

// Not ordered_json: its objects find keys by a linear scan, so a frame of many
// keys would cost quadratic time on every log record. A re-written frame
// therefore shows its keys sorted.
using Json = nlohmann::json;
constexpr int kMaxDepth = 128;
constexpr std::string_view kMask = "***";

bool is_credential_key(const std::string& key) { return key == "turn_user" || key == "turn_pass"; }

struct Parsed {
  Json value;
  bool repeated_key = false;  // some object names a key twice (the last value is kept)
};

// Parses without exceptions; empty when the text is not JSON or too deep to walk.
std::optional<Parsed> parse(std::string_view text) {
  // Refused before any value is built: a deep frame would cost a node per level.
  if (platform::text::json_nesting_beyond(text, kMaxDepth)) return std::nullopt;
  bool too_deep = false;
  bool repeated = false;
  std::vector<std::unordered_set<std::string>> keys;  // per open object
  Json j = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth > kMaxDepth) too_deep = true;
        if (event == Json::parse_event_t::object_start) {
          keys.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !keys.empty()) {
          keys.pop_back();
        } else if (event == Json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
          if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) repeated = true;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (too_deep || j.is_discarded()) return std::nullopt;
  return Parsed{std::move(j), repeated};
}

// Replaces every credential value below `j` and collects the originals.
// Returns whether any credential key (even one holding null) was seen.
bool mask(Json& j, std::vector<std::string>& secrets) {
  bool seen = false;
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (!is_credential_key(key)) {
        seen = mask(value, secrets) || seen;
        continue;
      }
      seen = true;
      if (!value.is_null()) {
        secrets.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        value = std::string(kMask);
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) seen = mask(e, secrets) || seen;
  }
  return seen;
}

// A join response may carry its credentials positionally (the array form of
// the payload): every element is withheld then. Returns whether it was one.
bool mask_positional(Json& j, std::vector<std::string>& secrets) {
  if (!j.is_object()) return false;
  auto type = j.find("type");
  auto payload = j.find("payload");
  if (type == j.end() || payload == j.end() || !payload->is_array()) return false;
  const bool join_response = (type->is_string() && *type == "join_response") ||
                             (type->is_object() && type->contains("join_response"));
  if (!join_response) return false;
  for (auto& e : *payload) {
    if (e.is_null()) continue;
    secrets.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    e = std::string(kMask);
  }
  return true;
}

// Both ways credentials can appear; true when the frame could hold any.
bool mask_all(Json& j, std::vector<std::string>& secrets) {
  const bool positional = mask_positional(j, secrets);
  return mask(j, secrets) || positional;
}

bool mentions_credentials(std::string_view text) {
  // Keys may be spelled with escapes, so any "turn" or escape makes it suspect.
  return text.find("turn") != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

}  // namespace

std::string frame_for_log(std::string_view frame) {
  auto j = parse(frame);
  if (!j) return fmt::format("<{} bytes, not shown>", frame.size());
  std::vector<std::string> secrets;
  const bool credentials = mask_all(j->value, secrets);
  // The parsed form keeps only the last value of a repeated key, so such a
  // frame, like one that may hold credentials, is shown re-written: nothing
  // unchecked from the original text reaches the log.
  if (!credentials && !j->repeated_key) return std::string(frame);
  return j->value.dump();
}

std::string error_for_log(std::string_view frame, std::string error) {
  auto j = parse(frame);
  if (!j) {
    if (mentions_credentials(frame)) return "message could not be read (details withheld)";
    return error;
  }
  std::vector<std::string> secrets;
  mask_all(j->value, secrets);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto pos = error.find(s); pos != std::string::npos; pos = error.find(s, pos + kMask.size()))
      error.replace(pos, s.size(), kMask);
  }
  return error;
}

}  // namespace TarnWickV2::host
