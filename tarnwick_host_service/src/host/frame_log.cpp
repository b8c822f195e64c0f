#include "host/frame_log.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace TarnWickV2::host {
namespace {

using Json = nlohmann::ordered_json;
constexpr int kMaxDepth = 128;
constexpr std::string_view kMask = "***";

bool is_credential_key(const std::string& key) { return key == "turn_user" || key == "turn_pass"; }

// Parses without exceptions; empty when the text is not JSON or too deep to walk.
std::optional<Json> parse(std::string_view text) {
  bool too_deep = false;
  Json j = Json::parse(
      text,
      [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) too_deep = true;
        return true;
      },
      /*allow_exceptions=*/false);
  if (too_deep || j.is_discarded()) return std::nullopt;
  return j;
}

// Replaces every credential value below `j` and collects the originals.
void mask(Json& j, std::vector<std::string>& secrets) {
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      if (is_credential_key(key) && !value.is_null()) {
        secrets.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        value = std::string(kMask);
      } else {
        mask(value, secrets);
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) mask(e, secrets);
  }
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
  mask(*j, secrets);
  if (secrets.empty()) return std::string(frame);
  return j->dump();
}

std::string error_for_log(std::string_view frame, std::string error) {
  auto j = parse(frame);
  if (!j) {
    if (mentions_credentials(frame)) return "message could not be read (details withheld)";
    return error;
  }
  std::vector<std::string> secrets;
  mask(*j, secrets);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto pos = error.find(s); pos != std::string::npos; pos = error.find(s, pos + kMask.size()))
      error.replace(pos, s.size(), kMask);
  }
  return error;
}

}  // namespace TarnWickV2::host
