#include "platform/blocking.h"

namespace platform {

asio::thread_pool& blocking_pool() {
  // Four threads: blocking calls are few and short-lived, but one slow
  // credential-store call must not hold up a signature check.
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace platform
