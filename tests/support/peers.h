#pragma once
// Where the test peers are. Each place is its environment variable when set
// (ctest sets them, and a developer may point them elsewhere), else the one
// this build configured: so a test binary run by hand finds its peers too.
// The build's places come from the `test_support` CMake target.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if !defined(QUILLORY_TEST_PEER_PYTHON) || !defined(QUILLORY_TEST_PEERS_DIR) || \
    !defined(QUILLORY_TEST_PEERS_BUILD_DIR)
#error "link the test_support target: it tells where the test peers are"
#endif

namespace support {

inline std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The interpreter that runs the Python peers.
inline std::string peer_python() { return env_or("PEER_PYTHON", QUILLORY_TEST_PEER_PYTHON); }
// The peers' sources: tests/peers.
inline std::string peers_dir() { return env_or("PEERS_DIR", QUILLORY_TEST_PEERS_DIR); }
// The peers' generated code, in the build tree.
inline std::string peers_build_dir() { return env_or("PEERS_BUILD_DIR", QUILLORY_TEST_PEERS_BUILD_DIR); }

// The program of peer `name`: <peers_dir>/<name>/main.py.
inline std::string peer_script(std::string_view name) {
  return peers_dir() + "/" + std::string(name) + "/main.py";
}

// Sets PEER_PYTHON, PEERS_DIR and PEERS_BUILD_DIR to the places above where
// they are not set yet, for peers started by other peers or by the code
// under test (they read the variables themselves).
inline void export_peer_env() {
  const std::pair<const char*, std::string> vars[] = {
      {"PEER_PYTHON", peer_python()}, {"PEERS_DIR", peers_dir()}, {"PEERS_BUILD_DIR", peers_build_dir()}};
  for (const auto& [name, value] : vars) {
    const char* v = std::getenv(name);
    if (!v || !*v) ::setenv(name, value.c_str(), 1);
  }
}

// A text as one word of a shell script (the wrapper scripts that start peers).
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The non-empty lines of a file a peer or its wrapper appends to (events,
// process ids); none while it does not exist.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace support
