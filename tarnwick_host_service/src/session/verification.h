#pragma once
// The client check of a session's pipe server: a connecting process is served
// only when its executable is signed by the same certificate as the host's.
#include <sys/types.h>

#include <string>

#include "platform/asio.h"
#include "platform/result.h"

namespace TarnWickV2::session {

// Both calls block: they read a process's executable and its detached
// signature from disk and verify the signature (OpenSSL), milliseconds or
// more for a large file. Call them on the blocking pool
// (platform::run_blocking), never on a runtime thread, where one check would
// hold every task queued behind it. Thread-safe.

// Signer thumbprint of process `pid` (possibly empty: no valid signature).
platform::Result<std::string> get_signature_thumbprint(pid_t pid);

// True when both the host's and the client's thumbprints could be had, are
// non-empty and are equal. `client_pid` 0 means it could not be obtained.
// Blocks (reads and hashes both executables): callers on the runtime run it
// on the blocking pool (platform::run_blocking).
bool verify_client_signature(pid_t client_pid);

}  // namespace TarnWickV2::session
