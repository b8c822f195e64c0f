#pragma once
// One runtime for the whole test process, as the host has one for its life:
// work that outlives a test (a pipe server's shutdown, a call of a stopped
// server) finishes on it instead of meeting a runtime torn down under it.
#include "platform/runtime.h"

namespace support {

inline platform::Runtime& process_runtime() {
  static auto* rt = new platform::Runtime(2);
  return *rt;
}

}  // namespace support
