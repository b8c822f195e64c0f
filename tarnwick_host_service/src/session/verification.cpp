/*
 * Accepts a connecting process only if its signer thumbprint equals the host's own, both obtained
 * through the same lookup; a failed lookup on either side means refusal.
 */
#include "session/verification.h"

#include "platform/code_signature.h"
#include "platform/log.h"

namespace TarnWickV2::session {

namespace {
constexpr const char* kTarget = "TarnWickV2::session::verification";
}

platform::Result<std::string> get_signature_thumbprint(pid_t pid) {
  QLOG_INFO(kTarget, "Getting thumbprint for {}", pid);
  std::string path;
  auto thumbprint = platform::code_signature::process_thumbprint(pid, &path);
  if (!thumbprint) return thumbprint;
  QLOG_TRACE(kTarget, "app path is '{}'", path);
  return thumbprint;
}

bool verify_client_signature(pid_t client_pid) {
  // The reference is computed anew for every connection.
  auto reference = get_signature_thumbprint(platform::code_signature::current_process_id());
  // Starts as a failure, so a pid of 0 or below is refused without a lookup.
  platform::Result<std::string> target = platform::fail("no process id");
  if (client_pid > 0) target = get_signature_thumbprint(client_pid);
  // An empty thumbprint means no valid signature; without the empty checks, two unsigned
  // executables would compare equal and pass.
  if (!reference || !target || reference->empty() || target->empty()) {
    QLOG_ERROR(kTarget, "Unable to verify signature thumbprint");
    return false;
  }
  QLOG_DEBUG(kTarget, "reference_thumbprint is {}", *reference);
  QLOG_DEBUG(kTarget, "target_thumbprint is {}", *target);
  return *reference == *target;
}

}  // namespace TarnWickV2::session
