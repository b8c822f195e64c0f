#pragma once
// The text form of a gRPC call status in our log records and error texts:
// `status: <CodeName>, message: "<message>"`.
#include <grpcpp/support/status.h>

#include <iterator>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace platform {

inline std::string_view status_code_name(grpc::StatusCode code) {
  static constexpr std::string_view names[] = {
      "Ok",            "Cancelled",        "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",          "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",       "DataLoss",           "Unauthenticated"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(names) ? names[i] : "Unknown";
}

inline std::string status_text(const grpc::Status& s) {
  return "status: " + std::string(status_code_name(s.error_code())) +
         ", message: " + text::debug_quote(s.error_message());
}

}  // namespace platform
