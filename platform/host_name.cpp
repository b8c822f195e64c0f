#include "platform/host_name.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace platform {

Result<std::string> host_name_bytes() {
  // HOST_NAME_MAX excludes the terminating zero; one more byte guarantees it.
  std::vector<char> buf(HOST_NAME_MAX + 2, '\0');
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return fail(std::strerror(errno));
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

}  // namespace platform
