// host.proto requests from the session program: both request decoders over
// the same bytes.
#include "fuzz/fuzz_check.h"
#include "session/protocol.h"

using namespace TarnWickV2::session;
using quillory::fuzz::check;

namespace {
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
}

// Gives both decoders the same bytes independently: a failure in the first does not skip the
// second, and a successful decode is not examined further. Only the start of an error message is
// checked.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto bytes = quillory::fuzz::as_text(data, size);
  if (auto s = decode_session_request(bytes); !s) {
    check(s.error().message.starts_with(kPrefix), "SessionRequest error form");
  }
  if (auto c = decode_client_connection_request(bytes); !c) {
    check(c.error().message.starts_with(kPrefix), "ClientConnectionRequest error form");
  }
  return 0;
}
