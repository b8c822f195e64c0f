// The backend's active-sessions reply body: ActiveSessionsResponse::decode.
#include <regex>

#include "fuzz/fuzz_check.h"
#include "tarnwick_host_service/src/host/message.h"

using namespace TarnWickV2::host;
using quillory::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto r = ActiveSessionsResponse::decode(quillory::fuzz::as_text(data, size));
  if (!r) {
    static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
    check(std::regex_search(r.error().message, suffix), "error ends with its position");
  }
  return 0;
}
