#pragma once
// The loading hand-over: splash progress to every window, then the splash
// window replaced by the main window once the front end has loaded.
// Both run as tasks on the runtime; window steps hop to the main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/asio.h"
#include "platform/result.h"
#include "src/lib/app.h"

namespace vexaloft_host_v2_lib {

// Emits "splash-progress" with [phase, progress].
platform::Result<void> update_splash_progress(ShellApp& app, const std::string& phase, uint32_t progress);

// Unless started "minimized": shows and focuses main, closes the splash
// window, emits "app-ready" (the first failing step ends that silently);
// then awaits the tray refresh, whose error is the only reply.
platform::awaitable<platform::Result<void>> mark_frontend_loaded(std::shared_ptr<ShellApp> app);

}  // namespace vexaloft_host_v2_lib
