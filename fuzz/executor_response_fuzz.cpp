// Executor stream messages: our StartServiceResponse decoder, checked
// against the protobuf runtime wherever both accept the bytes.
#include <string>

#include "tarnwick_host_service/elevated_executor/src/client/response_codec.h"
#include "fuzz/fuzz_check.h"

using quillory::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string bytes(quillory::fuzz::as_text(data, size));
  auto ours = elevated_executor::client::decode_start_service_response(bytes);
  if (!ours) {
    check(ours.error().starts_with("failed to decode StartServiceResponse"), "error names the message");
    return 0;
  }
  check(!elevated_executor::client::to_string(*ours).empty(), "printed form");
  executor::StartServiceResponse theirs;
  // Fields are compared only when both decoders accept. Bytes that one accepts and the other
  // rejects end the run without a complaint, so this harness does not show such disagreements.
  if (theirs.ParseFromString(bytes)) {
    check(theirs.state() == ours->state(), "state agrees with protobuf");
    check(theirs.exit_code() == ours->exit_code(), "exit_code agrees with protobuf");
    // Presence is checked apart from the text, since an absent error and one set to an empty
    // string both read as empty through error().
    check(theirs.has_error() == ours->has_error(), "error presence agrees with protobuf");
    check(theirs.error() == ours->error(), "error agrees with protobuf");
  }
  return 0;
}
