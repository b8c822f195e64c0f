#pragma once
// Reading StartServiceResponse off the wire, and its printed form.
//
// The stream's messages are decoded here rather than by the protobuf runtime
// so that a malformed message fails with a text naming the message and the
// field ("StartServiceResponse.error: ..."), which ends the stream with an
// error status instead of a silent end.
#include <expected>
#include <string>
#include <string_view>

#include "executor.pb.h"

namespace elevated_executor::client {

// Decodes one StartServiceResponse. Fields may come in any order; a repeated
// scalar keeps its last value; `error` is present whenever field 3 occurs
// (also when empty); other fields are skipped (groups nested at most 100
// deep). A known field with the wrong wire type, a malformed varint, a
// truncated message or a non-UTF-8 `error` fails.
std::expected<executor::StartServiceResponse, std::string> decode_start_service_response(std::string_view bytes);

// "StartServiceResponse { state: Running, exit_code: 0, error: None }"; a
// state outside the known four prints as its number, an error as Some("text").
std::string to_string(const executor::StartServiceResponse& r);

// "Running", "Exited", "Failed", "Restarting", or the decimal number.
std::string state_name(int state);

}  // namespace elevated_executor::client
