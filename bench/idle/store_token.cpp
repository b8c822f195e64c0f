// Stores one token in the session's Secret Service as the program keeps it,
// so that a benchmark can start the program as an enrolled device.
//
//   idle_store_token SERVICE USER TOKEN     (e.g. in.quillory.app api_token T)
#include <cstdio>

#include "platform/secret_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVICE USER TOKEN\n", argv[0]);
    return 2;
  }
  auto done = platform::system_secret_store().write(argv[1], argv[2], argv[3]);
  if (!done) {
    std::fprintf(stderr, "the token was not stored: %s\n", done.error().detail.c_str());
    return 1;
  }
  return 0;
}
