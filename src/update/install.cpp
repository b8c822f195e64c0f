#include "src/update/install.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/authenticode.h"
#include "platform/blocking.h"
#include "platform/grpc_status.h"
#include "platform/log.h"
#include "platform/private_files.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "src/service/config_types.h"
#include "tarnwick_host_service/elevated_executor/src/client/response_codec.h"

namespace vexaloft_host_v2_lib::update {

namespace client = elevated_executor::client;
using platform::awaitable;

namespace {

std::shared_ptr<InstallStatus> install_status(AppContext& app) { return app.states().try_state<InstallStatus>(); }

void emit(AppContext& app, std::string_view event, const nlohmann::json& payload = nullptr) {
  (void)app.emit(event, payload);  // an undelivered event changes nothing here
}

awaitable<platform::Result<void>> default_check_signature(std::string path) {
  auto publisher = platform::authenticode::running_program_publisher();
  if (!publisher) co_return platform::fail("Update installer refused: " + publisher.error().message);
  auto ok = co_await platform::authenticode::verify_signed_by(std::move(path), std::move(*publisher));
  if (!ok) co_return platform::fail("Update installer refused: " + ok.error().message);
  co_return platform::Result<void>{};
}

awaitable<std::expected<std::shared_ptr<client::ExecutorApi>, client::ExecutorClientError>> default_connect(
    std::string pipe) {
  auto c = co_await client::ExecutorClient::connect(std::move(pipe));
  if (!c) co_return std::unexpected(c.error());
  co_return std::make_shared<client::ExecutorClient>(std::move(*c));
}

// Whether the UTF-8 sequence at `i` is one PowerShell reads as a single
// quote: ' or U+2018..U+201B (E2 80 98..9B); its length, else 0.
std::size_t single_quote_at(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80') {
    const auto c = static_cast<unsigned char>(s[i + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

void manage_install_status(AppContext& app) { app.states().manage(std::make_shared<InstallStatus>()); }

void InstallStatus::leave_for_installer(std::shared_ptr<platform::files::PinnedCopy> copy) {
  std::lock_guard l(left_mu_);
  left_.push_back(std::move(copy));
}

void InstallStatus::remove_left_copies() {
  std::vector<std::shared_ptr<platform::files::PinnedCopy>> left;
  {
    std::lock_guard l(left_mu_);
    left.swap(left_);
  }
  std::erase_if(left, [](const auto& copy) { return copy->remove(); });
  std::lock_guard l(left_mu_);
  left_.insert(left_.end(), left.begin(), left.end());
}

platform::Result<std::string> installer_argument(std::string_view msi_path) {
  if (!platform::text::valid_utf8(msi_path)) return platform::fail("The installer path is not valid UTF-8");
  // The path sits in double quotes on msiexec's command line: a double quote
  // or a line break in it would end the path and start new arguments.
  std::size_t i = 0;
  while (i < msi_path.size()) {
    bool ok = true;
    const char32_t cp = platform::text::decode_utf8(msi_path, i, ok);
    if (cp == U'"' || cp < 0x20 || cp == 0x7F || cp == 0x85 || cp == 0x2028 || cp == 0x2029)
      return platform::fail(
          fmt::format("The installer path {} holds a double quote or a line break", platform::text::debug_quote(msi_path)));
  }
  std::string quoted;
  for (std::size_t j = 0; j < msi_path.size();) {
    const std::size_t q = single_quote_at(msi_path, j);
    if (q) {
      quoted.append(msi_path.substr(j, q));
      quoted.append(msi_path.substr(j, q));
      j += q;
    } else {
      quoted += msi_path[j++];
    }
  }
  return fmt::format("'/i \"{}\" /passive /norestart LAUNCHAPP=1'", quoted);
}

platform::Result<executor::StartServiceRequest> installer_request(std::string_view msi_path) {
  auto arg = installer_argument(msi_path);
  if (!arg) return std::unexpected(arg.error());
  executor::StartServiceRequest r;
  r.set_program("powershell.exe");
  r.add_args("Start-Process");
  r.add_args("msiexec.exe");
  r.add_args("-ArgumentList");
  r.add_args(*arg);
  r.set_mode(0);
  r.set_param(0);
  r.set_flag(true);
  return r;
}

std::string status_debug_text(const grpc::Status& status) {
  std::string details = "[";
  const std::string& d = status.error_details();
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (i) details += ", ";
    details += std::to_string(static_cast<unsigned char>(d[i]));
  }
  details += "]";
  return fmt::format("Status {{ code: {}, message: {}, details: {}, metadata: MetadataMap {{ headers: {{}} }}, source: None }}",
                     platform::status_code_name(status.error_code()),
                     platform::text::debug_quote(status.error_message()), details);
}

awaitable<void> clear_install_status(std::shared_ptr<AppContext> app) {
  auto status = install_status(*app);
  if (!status) co_return;
  std::optional<InstallRun> taken;
  {
    auto guard = co_await status->entry.lock();
    taken = std::exchange(*guard, std::nullopt);
  }
  if (taken) taken->stop.send(platform::Empty{});
}

awaitable<void> clear_install_status(std::shared_ptr<AppContext> app, std::uint64_t run) {
  auto status = install_status(*app);
  if (!status) co_return;
  std::optional<InstallRun> taken;
  {
    auto guard = co_await status->entry.lock();
    if (*guard && (*guard)->run == run) taken = std::exchange(*guard, std::nullopt);
  }
  if (taken) taken->stop.send(platform::Empty{});
}

namespace {

// The run has ended: its copy of the installer goes, unless the run launched
// the installer, which reads it on its own; that copy is left for the next
// install to remove. Done before the end shows (InstallStatus emptied, the
// last event), so that a next install finds the copy already left.
void release_copy(AppContext& app, std::shared_ptr<platform::files::PinnedCopy>& copy, bool launched) {
  if (!copy) return;
  auto status = install_status(app);
  if (launched && status)
    status->leave_for_installer(std::move(copy));
  else
    copy->remove();
  copy.reset();
}

}  // namespace

awaitable<void> follow_installer_progress(std::shared_ptr<AppContext> app,
                                          std::unique_ptr<client::StartServiceStream> stream, StopReceiver stop,
                                          std::uint64_t run, std::shared_ptr<platform::files::PinnedCopy> copy) {
  using namespace platform::asio::experimental::awaitable_operators;
  for (;;) {
    // A fired or dropped sender both end the wait.
    auto next = co_await (stop.receive() || stream->read());
    if (next.index() == 0) {
      release_copy(*app, copy, false);
      QLOG_INFO(kUpdateTarget, "Installer stream ended");
      emit(*app, "update-install-failed");
      // The entry, if any, now belongs to a newer run: leave it.
      co_return;
    }
    auto& item = std::get<1>(next);
    if (!item) {
      release_copy(*app, copy, false);
      emit(*app, "error", fmt::format("Installation failed: {}", status_debug_text(item.error())));
      co_await clear_install_status(app, run);
      emit(*app, "update-install-failed");
      co_return;
    }
    if (!*item) {
      release_copy(*app, copy, false);
      QLOG_INFO(kUpdateTarget, "Installer stream ended");
      co_await clear_install_status(app, run);
      emit(*app, "update-install-failed");
      co_return;
    }
    const executor::StartServiceResponse& report = **item;
    int state = static_cast<int>(report.state());
    if (state < 0 || state > 3) state = 0;  // an unknown state counts as Running
    QLOG_INFO(kUpdateTarget, "Installer state: {}", client::state_name(state));
    switch (state) {
      case 0:  // Running
        emit(*app, "update-installing");
        break;
      case 1:  // Exited
        if (report.exit_code() == 0) {
          release_copy(*app, copy, true);
          QLOG_INFO(kUpdateTarget, "Installer completed successfully");
          emit(*app, "update-complete");
          co_await clear_install_status(app, run);
          co_return;
        } else {
          release_copy(*app, copy, false);
          emit(*app, "error", fmt::format("Installer exited with code {}", report.exit_code()));
          co_await clear_install_status(app, run);
          emit(*app, "update-install-failed");
          co_return;
        }
      case 2:  // Failed
        release_copy(*app, copy, false);
        // Without a text from the executor, the front end still gets a message.
        emit(*app, "error", report.has_error() ? report.error() : std::string("Installer failed"));
        co_await clear_install_status(app, run);
        emit(*app, "update-install-failed");
        co_return;
      default:  // Restarting: means nothing for the installer run; read on.
        break;
    }
  }
}

awaitable<void> follow_installer_progress(std::shared_ptr<AppContext> app,
                                          std::unique_ptr<client::StartServiceStream> stream, StopReceiver stop,
                                          std::uint64_t run) {
  std::shared_ptr<platform::files::PinnedCopy> none;
  co_await follow_installer_progress(std::move(app), std::move(stream), std::move(stop), run, std::move(none));
}

awaitable<platform::Result<void>> install_update(std::shared_ptr<AppContext> app, std::string msi_path,
                                                 InstallDeps deps) {
  auto status = install_status(*app);
  if (!status) co_return platform::fail("Install status is not registered");
  {
    auto guard = co_await status->entry.lock();
    if (guard->has_value()) co_return platform::Result<void>{};  // an installation is being followed
  }

  // The file at msi_path can change at any time (the page names it, and any
  // process of the user can swap it): what is checked and run is a private
  // copy of one open of it.
  auto dir = platform::files::private_temp_dir(deps.temp_dir);
  if (!dir) co_return platform::fail("Update installer refused: " + dir.error().message);
  auto pin = [source = std::filesystem::path(msi_path), folder = *dir, status] {
    // No installer of an earlier run is followed now: the copies left to
    // launched installers go.
    status->remove_left_copies();
    return platform::files::PinnedCopy::create(source, folder);
  };
  auto pinned = co_await platform::run_blocking(std::move(pin));
  if (!pinned) co_return platform::fail("Update installer refused: " + pinned.error().message);
  auto copy = std::make_shared<platform::files::PinnedCopy>(std::move(*pinned));
  // A copy that is not handed on goes when this call ends, whoever else
  // still holds it.
  struct Discard {
    std::shared_ptr<platform::files::PinnedCopy> copy;
    ~Discard() { copy->discard(); }
  } discard_unused{copy};
  const std::string checked_path = copy->path().string();

  auto check = deps.check_signature ? deps.check_signature : default_check_signature;
  if (auto signed_ok = co_await check(checked_path); !signed_ok) {
    // The refusal names the file the caller knows, not the private copy.
    std::string text = signed_ok.error().message;
    if (const auto at = text.find(checked_path); at != std::string::npos) text.replace(at, checked_path.size(), msi_path);
    co_return platform::fail(std::move(text));
  }
  if (deps.after_check) deps.after_check(checked_path);
  auto verify = [copy] { return copy->verify(); };
  if (auto same = co_await platform::run_blocking(std::move(verify)); !same)
    co_return platform::fail("Update installer refused: " + same.error().message);

  auto request = installer_request(checked_path);
  if (!request) co_return std::unexpected(request.error());

  auto config = app->states().try_state<service::ExecutorConfig>();
  if (!config) co_return platform::fail("executor not configured");
  auto connect = deps.connect ? deps.connect : default_connect;
  auto executor = co_await connect(config->pipe);
  if (!executor)
    co_return platform::fail(fmt::format("Failed to connect to executor: {}", executor.error().to_string()));

  auto stream = co_await (*executor)->start_service(std::move(*request));
  if (!stream) co_return platform::fail(fmt::format("Failed to start installer: {}", platform::status_text(stream.error())));
  copy->keep();  // the installer reads it from now on

  auto [stop_tx, stop_rx] = platform::make_oneshot<platform::Empty>();
  const std::uint64_t run = status->next_run();
  std::optional<InstallRun> replaced;
  {
    auto guard = co_await status->entry.lock();
    replaced = std::exchange(*guard, InstallRun{run, std::move(stop_tx)});
  }
  replaced.reset();  // stops an overlapping call's follow-up, outside the lock

  emit(*app, "update-installing");
  auto ex = co_await platform::asio::this_coro::executor;
  platform::spawn(ex, follow_installer_progress(app, std::move(*stream), std::move(stop_rx), run, copy),
                  kUpdateTarget, "follow_installer_progress");
  co_return platform::Result<void>{};
}

}  // namespace vexaloft_host_v2_lib::update
