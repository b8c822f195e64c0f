/*
 * Runs a callable on a joinable pthread created with the requested stack size, blocking the caller
 * meanwhile.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

#include <cstring>

namespace platform {

Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int err = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(std::strerror(err));
  // The thread uses `fn` through its address, so this frame must outlive it.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace platform
