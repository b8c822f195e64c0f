#pragma once
// The command install_update: has the elevated executor start the Windows
// Installer on a downloaded installer, then follows the run in a detached
// task (follow_installer_progress) that reports to the front end through
// events. InstallStatus keeps at most one follow-up registered.
// Log target: vexaloft_host_v2_lib::update.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor.pb.h"
#include "platform/async_mutex.h"
#include "platform/asio.h"
#include "platform/oneshot.h"
#include "platform/private_files.h"
#include "platform/result.h"
#include "src/service/app_context.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

namespace vexaloft_host_v2_lib::update {

inline constexpr const char* kUpdateTarget = "vexaloft_host_v2_lib::update";

// The stop signal of one follow-up: firing or dropping the sender stops it.
using StopSender = platform::OneshotSender<platform::Empty>;
using StopReceiver = platform::OneshotReceiver<platform::Empty>;

// One registered follow-up, tagged with its run so that a follow-up that ends
// late can never empty the entry of a newer run.
struct InstallRun {
  std::uint64_t run = 0;
  StopSender stop;
};

// The managed record: empty when idle, the running follow-up's stop signal
// while installing.
class InstallStatus {
 public:
  platform::AsyncMutex<std::optional<InstallRun>> entry;
  std::uint64_t next_run() { return ++runs_; }

  // A run that exited 0 has launched the installer, which goes on reading
  // its private copy on its own: the copy is left here and removed by the
  // next install_update (remove_left_copies).
  void leave_for_installer(std::shared_ptr<platform::files::PinnedCopy> copy);
  // Removes the copies left so far; one that cannot be removed yet stays for
  // the next call. Blocks on the file system.
  void remove_left_copies();

 private:
  std::atomic<std::uint64_t> runs_{0};
  std::mutex left_mu_;
  std::vector<std::shared_ptr<platform::files::PinnedCopy>> left_;
};

// Registers an empty InstallStatus (the last step of the set-up).
void manage_install_status(AppContext& app);

// The outside steps, replaceable in tests.
struct InstallDeps {
  // Step 2: success when the installer may run. Default: a valid Authenticode
  // signature by the running program's publisher (platform/authenticode.h).
  // It is given the private copy of the installer, the file that then runs.
  std::function<platform::awaitable<platform::Result<void>>(std::string path)> check_signature;
  // Where the private copy is made; empty: the user's private temporary
  // folder (platform/private_files.h), which only root can write when the
  // program runs as root.
  std::filesystem::path temp_dir;
  // Tests only: runs after the check and before the copy is verified and
  // handed to the executor, with the checked path.
  std::function<void(const std::string& checked)> after_check;
  // Step 3: a client of the executor's pipe. Default: ExecutorClient::connect.
  std::function<platform::awaitable<
      std::expected<std::shared_ptr<elevated_executor::client::ExecutorApi>, elevated_executor::client::ExecutorClientError>>(
      std::string pipe)>
      connect;
};

// '/i "<path>" /passive /norestart LAUNCHAPP=1' in single quotes, every
// single quote of the path (' and U+2018 to U+201B) doubled. Refuses a path
// that is not UTF-8 or holds a double quote or a line break (or any other
// control character), which would end the quoted path on the command line.
platform::Result<std::string> installer_argument(std::string_view msi_path);

// The request for the executor: powershell.exe Start-Process msiexec.exe
// -ArgumentList <installer_argument>, mode 0, param 0, flag true.
platform::Result<executor::StartServiceRequest> installer_request(std::string_view msi_path);

// The command. Null also when a follow-up is already registered (then nothing
// happens). The installer is opened once (a link, a file of another user or
// one that others can write is refused), copied into a private folder, and
// the copy is checked, verified unchanged and handed to the executor: what
// runs is what was checked. Errors: the refusal ("Update installer refused:
// {}"), the path refusal, "Failed to connect to executor: {}", "Failed to
// start installer: {}".
platform::awaitable<platform::Result<void>> install_update(std::shared_ptr<AppContext> app, std::string msi_path,
                                                           InstallDeps deps);
// With the real signature check and executor. (An overload, not a default
// argument: g++ 12 destroys a coroutine's default-argument temporary twice.)
inline platform::awaitable<platform::Result<void>> install_update(std::shared_ptr<AppContext> app,
                                                                  std::string msi_path) {
  InstallDeps deps;
  return install_update(std::move(app), std::move(msi_path), std::move(deps));
}

// Reads the run's reports until it ends or `stop` fires, sending
// "update-installing", "update-complete", "update-install-failed" and "error".
// At its own end it empties InstallStatus only if the entry is still `run`'s.
// `copy`, the installer the run was given (may be null), is removed when the
// run has ended, or left to the installer when the run exited 0.
platform::awaitable<void> follow_installer_progress(std::shared_ptr<AppContext> app,
                                                   std::unique_ptr<elevated_executor::client::StartServiceStream> stream,
                                                   StopReceiver stop, std::uint64_t run,
                                                   std::shared_ptr<platform::files::PinnedCopy> copy);
// Without a copy. (An overload, not a default argument: see install_update.)
platform::awaitable<void> follow_installer_progress(std::shared_ptr<AppContext> app,
                                                   std::unique_ptr<elevated_executor::client::StartServiceStream> stream,
                                                   StopReceiver stop, std::uint64_t run);

// Takes the stop signal out of InstallStatus and fires it, if there is one.
platform::awaitable<void> clear_install_status(std::shared_ptr<AppContext> app);
// The same, only when the entry belongs to `run`.
platform::awaitable<void> clear_install_status(std::shared_ptr<AppContext> app, std::uint64_t run);

// The debug form of a gRPC status, as in "Installation failed: {}":
// Status { code: Unavailable, message: "...", details: [], metadata: MetadataMap { headers: {} }, source: None }
std::string status_debug_text(const grpc::Status& status);

}  // namespace vexaloft_host_v2_lib::update
