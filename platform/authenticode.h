#pragma once
// Checks that a downloaded installer carries a valid Authenticode signature
// made by this program's own publisher.
//
// The installer's signature is real Authenticode, embedded in the file and
// checked by `osslsigncode verify` (run from an argument vector, never a
// shell). The publisher is the certificate that signs the running program's
// own file: on Linux that is the detached CMS signature beside the executable
// (platform/code_signature.h), the stand-in for the program's Authenticode.
// The tool verifies the file's digest and the signature, anchored at the
// publisher's certificates only, and pins the signer by the SHA-1 hash of the
// publisher certificate: another signer, a tampered file or an unsigned one
// fails. Everything that goes wrong on the way (no publisher, tool missing,
// tool error or time-out) refuses: the check fails closed.
#include <chrono>
#include <string>

#include "platform/asio.h"
#include "platform/code_signature.h"
#include "platform/result.h"

namespace platform::authenticode {

struct VerifyOptions {
  std::string tool = "/usr/bin/osslsigncode";
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
};

// The publisher of the running program (the signer of its own file), or why
// there is none (an unsigned program has no publisher).
Result<code_signature::Signer> running_program_publisher();

// Success when `file` is validly signed by `publisher`; otherwise the reason
// as a sentence ("... is not signed by this program's publisher").
awaitable<Result<void>> verify_signed_by(std::string file, code_signature::Signer publisher,
                                         VerifyOptions options);
// With the default options. (An overload, not a default argument: g++ 12
// destroys a coroutine's default-argument temporary twice.)
inline awaitable<Result<void>> verify_signed_by(std::string file, code_signature::Signer publisher) {
  VerifyOptions options;
  return verify_signed_by(std::move(file), std::move(publisher), std::move(options));
}

}  // namespace platform::authenticode
