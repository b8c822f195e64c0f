#pragma once
// Where the test peers are: ctest sets PEER_PYTHON and PEERS_DIR; a test run
// by hand falls back to the system Python and the source tree.
#include <stdlib.h>

#include <string>
#include <string_view>

namespace support {

inline std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string peer_python() { return env_or("PEER_PYTHON", "/usr/bin/python3"); }

// The program of peer `name`: tests/peers/<name>/main.py.
inline std::string peer_script(std::string_view name) {
  return env_or("PEERS_DIR", "/work/main/tests/peers") + "/" + std::string(name) + "/main.py";
}

}  // namespace support
