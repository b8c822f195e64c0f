#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {
namespace {

std::string last_error(const std::string& fallback) {
  const char* e = ::dlerror();
  return e ? std::string(e) : fallback;
}

}  // namespace

void DynamicLibrary::Close::operator()(void* handle) const { ::dlclose(handle); }

Result<DynamicLibrary> DynamicLibrary::open(const std::string& name) {
  // RTLD_LOCAL: the library's symbols stay its own and leave with it.
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(last_error(name + ": cannot be loaded"));
  return DynamicLibrary(handle);
}

Result<void*> DynamicLibrary::symbol(const std::string& symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_.get(), symbol.c_str());
  // A symbol may legitimately be null; only dlerror tells a missing one.
  if (const char* e = ::dlerror()) return fail(e);
  return address;
}

}  // namespace platform
