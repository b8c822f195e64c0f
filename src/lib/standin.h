#pragma once
// Stand-ins for the configuration and the command dispatcher until the
// built-in configuration and dispatch_command are merged.
#include "src/lib/lib.h"

namespace vexaloft_host_v2_lib::standin {

platform::Result<AppConfig> build_config();
Dispatcher make_dispatcher(std::shared_ptr<ShellApp> app);

}  // namespace vexaloft_host_v2_lib::standin
