#pragma once
// The host service's configuration: the plug-in settings of the built-in
// application configuration (read from JSON) and the host configuration file
// (YAML), read strictly: duplicate keys, wrong types and several documents
// are errors; unknown keys are skipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "src/service/config_types.h"
#include "tarnwick_host_service/src/host/types.h"

namespace vexaloft_host_v2_lib::service {

using TarnWickV2::host::ExecutionMode;

// The plug-in settings "executor" and "session", from their JSON values (an
// object by keys, or an array by position). Errors are the reader's messages.
platform::Result<ExecutorConfig> read_executor_config(const nlohmann::json& value);
platform::Result<SessionConfig> read_session_config(const nlohmann::json& value);

// The `turn` section: read only to warn that it is not supported.
struct TurnYaml {
  bool enabled = false;
};

// The host configuration file as written; an absent key is empty.
struct YamlConfig {
  std::optional<std::string> endpoint;
  std::optional<std::string> http_endpoint;
  std::optional<std::string> session_bin_path;
  std::vector<std::string> session_bin_args;
  bool verify_client = false;
  std::optional<std::string> executor_mode;
  std::optional<std::string> session_endpoint_template;
  std::optional<TurnYaml> turn;
};

// Reads the text of the file (one YAML document whose root is a mapping).
// The error is the reader's message.
platform::Result<YamlConfig> parse_yaml_config(std::string_view text);

// The loaded host configuration with every default filled in.
struct HostConfig {
  std::string endpoint;
  std::string session_bin_path;
  std::vector<std::string> session_bin_args;
  std::optional<std::string> http_endpoint;
  std::optional<std::string> session_endpoint_template;
  ExecutionMode executor_mode = ExecutionMode::Normal;
  bool verify_client = false;
};

// Lower-cases `text` (full Unicode mapping) and matches "normal",
// "privileged" or "system"; anything else logs a warning and gives Normal.
ExecutionMode parse_execution_mode(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (bytes that are not valid
// UTF-8 are kept as they are).
std::string unicode_lowercase(std::string_view text);

// Reads and checks the host configuration file at `path`. Blocks while the
// file is read; writes only log records (target
// vexaloft_host_v2_lib::service::host_config).
platform::Result<HostConfig> load_host_config(const std::string& path);

}  // namespace vexaloft_host_v2_lib::service
