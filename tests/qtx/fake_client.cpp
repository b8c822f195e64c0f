// A stand-in for the streaming client library, built in variants by the
// tests: the status qtx_connect answers, a missing export, a connect that
// blocks. Each call is appended to the file named by $FAKE_QTX_LOG.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void note(const char* what) {
  const char* path = std::getenv("FAKE_QTX_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

int the_client;

__attribute__((constructor)) void loaded() { note("load"); }

}  // namespace

extern "C" {

void* qtx_alloc() {
  note("alloc");
  return &the_client;
}

std::uint32_t qtx_connect(void* handle) {
  note(handle == &the_client ? "connect" : "connect with a foreign handle");
#ifdef FAKE_QTX_BLOCK
  // Blocks until $FAKE_QTX_RELEASE exists, 7 s at most.
  const char* release = std::getenv("FAKE_QTX_RELEASE");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  while (std::chrono::steady_clock::now() < until && !(release && ::access(release, F_OK) == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
  return FAKE_QTX_STATUS;
}

#ifndef FAKE_QTX_NO_DISCONNECT
void qtx_disconnect(void* handle) { note(handle == &the_client ? "disconnect" : "disconnect with a foreign handle"); }
#endif

void qtx_free(void* handle) { note(handle == &the_client ? "free" : "free with a foreign handle"); }
}
