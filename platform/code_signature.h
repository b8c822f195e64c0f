#pragma once
// Code-signing identity of executables: the stand-in for Authenticode.
//
// A file is signed by a detached CMS (PKCS#7) signature beside it, at
// signature_path(file) (DER or PEM). The signature must verify over the
// file's exact bytes; the signer's chain is not checked, because callers only
// compare signers (is this file signed by the same certificate as ours?).
// The thumbprint is the upper-case hex SHA-1 of the signer certificate (DER).
#include <sys/types.h>

#include <string>

#include "platform/result.h"

namespace platform::code_signature {

// The id of this process.
pid_t current_process_id();

// Where the detached signature of `file` lives: file + ".p7s".
std::string signature_path(const std::string& file);

// The signer thumbprint of the running process `pid`, reading its executable
// through /proc/<pid>/exe (so a file replaced on disk since the start is not
// what gets checked). Empty text when the executable carries no valid
// signature; an error when the process or its executable cannot be found.
// `path_out`, when given, receives the executable's path.
Result<std::string> process_thumbprint(pid_t pid, std::string* path_out = nullptr);

// The signer thumbprint of `file` (empty when it has no valid signature).
Result<std::string> file_thumbprint(const std::string& file);

// The signer of a validly signed file: its thumbprint and, as PEM, its
// certificate followed by the other certificates the signature carries.
// Both empty when there is no valid signature.
struct Signer {
  std::string thumbprint;
  std::string certificates_pem;
};
Result<Signer> process_signer(pid_t pid);
Result<Signer> file_signer(const std::string& file);

// Writes a detached signature of `file` made with the PEM certificate and key
// (for tests and packaging tools).
Result<void> sign_file(const std::string& file, const std::string& cert_pem, const std::string& key_pem);

}  // namespace platform::code_signature
