#pragma once
// Property checks inside fuzz harnesses: a broken property is a crash, so
// libFuzzer keeps the input and reports it like any memory fault.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillory::fuzz {

inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quillory::fuzz
