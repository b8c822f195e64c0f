#pragma once
// A shared library loaded for a while: dlopen on open, dlclose when the
// handle goes. Blocking (the loader reads files and runs initialisers): use it
// from the blocking pool.
#include <memory>
#include <string>

#include "platform/result.h"

namespace platform {

class DynamicLibrary {
 public:
  // Loads `name`. A bare file name ("libX.so") is searched the loader's usual
  // way (LD_LIBRARY_PATH, the cache, the system folders). The error is the
  // loader's text.
  static Result<DynamicLibrary> open(const std::string& name);

  // The address of the exported `symbol`, or the loader's text when it is missing.
  Result<void*> symbol(const std::string& symbol) const;

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  std::unique_ptr<void, Close> handle_;
};

}  // namespace platform
