// Backend WebSocket frames: BackendMessage::decode on any text.
#include <regex>

#include "fuzz/fuzz_check.h"
#include "tarnwick_host_service/src/host/message.h"

using namespace TarnWickV2::host;
using quillory::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = quillory::fuzz::as_text(data, size);
  auto m = BackendMessage::decode(text);
  if (m) {
    // Whatever was read can be written back.
    check(!m->encode().empty(), "encode of a decoded message");
    return 0;
  }
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  check(std::regex_search(m.error().message, suffix), "error ends with its position");
  return 0;
}
