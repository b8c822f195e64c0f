#pragma once
// Test builds watch every runtime (platform/runtime.h): `hook` runs with the
// executor of each Runtime constructed after this call, once its threads run
// (it may spawn tasks there; they end with the runtime). Set once, before any
// runtime exists; the program never sets it.
#include <functional>

#include "platform/asio.h"

namespace platform {

void set_runtime_creation_hook(std::function<void(asio::any_io_executor)> hook);

}  // namespace platform
