/*
 * Finds the signer of the running process and checks another file against that signer by running
 * an external tool. The signer's certificates go into a temporary file as trust anchors, its
 * thumbprint goes on the command line, and the tool's exit code decides the result within a time
 * limit.
 */
#include "platform/authenticode.h"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace platform::authenticode {

Result<code_signature::Signer> running_program_publisher() {
  auto signer = code_signature::process_signer(code_signature::current_process_id());
  if (!signer) return std::unexpected(signer.error());
  if (signer->thumbprint.empty()) return fail("this program carries no valid signature, so it has no publisher");
  return signer;
}

awaitable<Result<void>> verify_signed_by(std::string file, code_signature::Signer publisher, VerifyOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (publisher.thumbprint.empty() || publisher.certificates_pem.empty())
    co_return fail("no publisher to check the signature against");
  // The tool reads its trust anchors from a file: the publisher's own
  // certificates, in a private file that goes when the check is over.
  auto dir = files::private_temp_dir();
  if (!dir) co_return fail("cannot prepare the signature check: " + dir.error().message);
  // This object must outlive the child, which reads the file by path; as a local of the coroutine
  // it stays until the co_return.
  auto anchors = files::TempFile::create(*dir, publisher.certificates_pem);
  if (!anchors) co_return fail("cannot prepare the signature check: " + anchors.error().message);

  const std::vector<std::string> argv = {options.tool, "verify", "-in", file, "-CAfile", anchors->path().string(),
                                         "-require-leaf-hash", "sha1:" + publisher.thumbprint};
  ProcessOptions popts;
  popts.stdout_mode = Stdio::Capture;
  popts.stderr_mode = Stdio::Capture;
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::spawn(ex, argv, popts);
  if (!child) co_return fail("cannot run the signature check " + options.tool + ": " + child.error().message());
  // The first to finish wins and the other is cancelled: index 0 holds the child's exit result,
  // index 1 means the time limit passed.
  auto outcome = co_await ((*child)->wait() || sleep_for(options.time_limit));
  if (outcome.index() == 1) {
    (*child)->kill(SIGKILL);
    // Waits for the killed child to end, so the anchor file is not removed under a running
    // process.
    co_await (*child)->wait();
    co_return fail("the signature check did not finish in time");
  }
  const auto& out = std::get<0>(outcome);
  if (out.exit_code != 0) co_return fail(file + " is not signed by this program's publisher");
  co_return Result<void>{};
}

}  // namespace platform::authenticode
