#include "src/service/host_config.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <locale.h>

#include "platform/log.h"
#include "platform/text.h"

namespace vexaloft_host_v2_lib::service {
namespace {

constexpr const char* kTarget = "vexaloft_host_v2_lib::service::host_config";

// ---- plug-in settings ------------------------------------------------------

// The JSON reader's description of an unexpected value.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unknown value";
  }
}

platform::Result<std::string> text_value(const nlohmann::json& v) {
  if (!v.is_string()) return platform::fail(fmt::format("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

// Reads the string fields `names` of a struct given as an object (by key) or
// an array (by position), with the JSON reader's messages.
platform::Result<std::vector<std::string>> read_string_struct(const nlohmann::json& v, std::string_view name,
                                                              const std::vector<std::string_view>& names) {
  std::vector<std::string> out(names.size());
  if (v.is_object()) {
    std::vector<bool> found(names.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        auto text = text_value(value);
        if (!text) return std::unexpected(text.error());
        out[i] = std::move(*text);
        found[i] = true;
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (!found[i]) return platform::fail(fmt::format("missing field `{}`", names[i]));
    return out;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i >= v.size())
        return platform::fail(fmt::format("invalid length {}, expected {} with {} element{}", v.size(), name,
                                          names.size(), names.size() == 1 ? "" : "s"));
      auto text = text_value(v[i]);
      if (!text) return std::unexpected(text.error());
      out[i] = std::move(*text);
    }
    if (v.size() > names.size())
      return platform::fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return out;
  }
  return platform::fail(fmt::format("invalid type: {}, expected {}", describe(v), name));
}

// ---- Unicode lower case ----------------------------------------------------

locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

platform::Result<ExecutorConfig> read_executor_config(const nlohmann::json& value) {
  auto fields = read_string_struct(value, "struct ExecutorConfig", {"pipe", "config"});
  if (!fields) return std::unexpected(fields.error());
  return ExecutorConfig{std::move((*fields)[0]), std::move((*fields)[1])};
}

platform::Result<SessionConfig> read_session_config(const nlohmann::json& value) {
  auto fields = read_string_struct(value, "struct SessionConfig", {"pipe_prefix"});
  if (!fields) return std::unexpected(fields.error());
  return SessionConfig{std::move((*fields)[0])};
}

std::string unicode_lowercase(std::string_view text) {
  // Decode first: the final-sigma rule looks at both neighbours.
  struct Unit {
    char32_t cp;
    bool ok;
    std::string_view raw;
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    bool ok = false;
    const char32_t cp = platform::text::decode_utf8(text, i, ok);
    units.push_back(Unit{cp, ok, text.substr(start, i - start)});
  }
  locale_t loc = utf8_locale();
  auto is_letter = [&](std::size_t k) {
    return k < units.size() && units[k].ok && loc && iswalpha_l(static_cast<wint_t>(units[k].cp), loc);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = units[k];
    if (!u.ok) {
      out += u.raw;
    } else if (u.cp == 0x130) {  // capital I with dot above: i + combining dot
      platform::text::append_utf8(out, U'i');
      platform::text::append_utf8(out, 0x307);
    } else if (u.cp == 0x3A3 && k > 0 && is_letter(k - 1) && !is_letter(k + 1)) {
      platform::text::append_utf8(out, 0x3C2);  // final sigma
    } else if (u.cp < 0x80) {
      out += static_cast<char>(u.cp >= 'A' && u.cp <= 'Z' ? u.cp + 32 : u.cp);
    } else {
      platform::text::append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(u.cp), loc)) : u.cp);
    }
  }
  return out;
}

ExecutionMode parse_execution_mode(std::string_view text) {
  const std::string lowered = unicode_lowercase(text);
  if (lowered == "normal") return ExecutionMode::Normal;
  if (lowered == "privileged") return ExecutionMode::Privileged;
  if (lowered == "system") return ExecutionMode::System;
  QLOG_WARN(kTarget, "Invalid executor mode: {}, defaulting to normal", lowered);
  return ExecutionMode::Normal;
}

platform::Result<HostConfig> load_host_config(const std::string& path) {
  namespace fs = std::filesystem;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file)
    return platform::fail(fmt::format("Failed to open host config '{}': {}", path,
                                      std::generic_category().message(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get()))
    return platform::fail(fmt::format("Failed to parse host config '{}': {}", path,
                                      std::generic_category().message(errno)));
  file.reset();

  auto yaml = parse_yaml_config(text);
  if (!yaml) return platform::fail(fmt::format("Failed to parse host config '{}': {}", path, yaml.error().text()));

  if (yaml->turn && yaml->turn->enabled)
    QLOG_WARN(kTarget, "TURN relay is enabled in '{}' but is not supported in embedded mode; ignoring", path);

  // The file's folder; a path without a parent (empty, or a bare root) uses ".".
  fs::path file_path(path);
  const bool no_parent = path.empty() || (file_path.has_root_path() && file_path.relative_path().empty());
  const fs::path folder = no_parent ? fs::path(".") : file_path.parent_path();

  HostConfig out;
  const std::string bin = yaml->session_bin_path.value_or("");
  if (bin.empty())
    out.session_bin_path = (folder / "TarnWick.exe").string();
  else if (fs::path(bin).is_absolute())
    out.session_bin_path = bin;
  else
    out.session_bin_path = (folder / bin).string();  // joined as written, not normalised

  out.endpoint = yaml->endpoint ? *yaml->endpoint : std::string(TarnWickV2::host::kDefaultBackendEndpoint);
  out.executor_mode = yaml->executor_mode ? parse_execution_mode(*yaml->executor_mode) : ExecutionMode::Normal;
  out.session_bin_args = std::move(yaml->session_bin_args);
  out.http_endpoint = std::move(yaml->http_endpoint);
  out.session_endpoint_template = std::move(yaml->session_endpoint_template);
  out.verify_client = yaml->verify_client;
  return out;
}

}  // namespace vexaloft_host_v2_lib::service
