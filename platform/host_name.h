#pragma once
// The computer's host name as the system reports it (gethostname).
#include <string>

#include "platform/result.h"

namespace platform {

// The raw bytes of the host name, up to the first zero byte; not checked for
// UTF-8. An empty text when the system reports an empty name. The error is
// the system's error text.
Result<std::string> host_name_bytes();

}  // namespace platform
