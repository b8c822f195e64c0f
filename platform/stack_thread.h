#pragma once
// A thread with a stack of a chosen size, for one large piece of work.
#include <cstddef>
#include <functional>

#include "platform/result.h"

namespace platform {

// Runs `fn` on a new thread whose stack holds `stack_bytes` and waits until
// it has ended. `fn` must not throw. The error is the system's text when the
// thread cannot be created (then `fn` has not run).
Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace platform
