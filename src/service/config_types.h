#pragma once
// The plug-in settings "executor" and "session" of the built-in application
// configuration, as the host service manager registers them.
#include <string>

namespace vexaloft_host_v2_lib::service {

struct ExecutorConfig {
  std::string pipe;    // the executor's pipe name
  std::string config;  // the host configuration file's name
};

struct SessionConfig {
  std::string pipe_prefix;  // session pipe name = prefix + session id
};

}  // namespace vexaloft_host_v2_lib::service
