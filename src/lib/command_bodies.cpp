/*
 * Connects each page command to the function that does the work and shapes its outcome as a
 * command reply. Functions that only succeed or fail go through null_or; those that yield a value
 * have it wrapped in a CommandReply, with their error passed on unchanged. The window commands run
 * straight through, while the others are coroutines that wait for their module without blocking
 * the thread. An exception is not caught here: it travels to the caller in commands.cpp, which
 * turns it into a rejection.
 */
#include "src/lib/command_bodies.h"

#include "platform/desktop/main_thread.h"
#include "src/lib/loading.h"
#include "src/qtx/mod.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "src/stronghold/mod.h"
#include "src/update/download.h"
#include "src/update/install.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {
namespace {

// Success is sent as JSON null, so the page's call resolves without a value.
CommandResult null_or(const platform::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(nullptr);
}

}  // namespace

CommandResult ShellCommandBodies::show_window() { return null_or(window::show_window(*app_)); }
CommandResult ShellCommandBodies::hide_window() { return null_or(window::hide_window(*app_)); }
CommandResult ShellCommandBodies::show_notifications() { return null_or(window::show_notifications(*app_)); }
CommandResult ShellCommandBodies::hide_notifications() { return null_or(window::hide_notifications(*app_)); }
CommandResult ShellCommandBodies::resize_notifications(std::uint32_t height) {
  return null_or(window::resize_notifications(*app_, height));
}

TaskResult ShellCommandBodies::update_splash_progress(std::string phase, std::uint32_t progress) {
  // The namespace has to be spelled out: inside this class the bare name would find the member
  // itself, not the free function. The same holds for mark_frontend_loaded.
  co_return null_or(vexaloft_host_v2_lib::update_splash_progress(*app_, phase, progress));
}

TaskResult ShellCommandBodies::mark_frontend_loaded() {
  co_return null_or(co_await vexaloft_host_v2_lib::mark_frontend_loaded(app_));
}

TaskResult ShellCommandBodies::get_api_token() {
  // The identifier is kept in the coroutine's frame, so it stays valid while the storage call is
  // suspended. The other token commands do the same.
  const std::string id = app_->identifier();
  auto r = co_await stronghold::get_api_token(id);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::store_api_token(std::string token) {
  const std::string id = app_->identifier();
  co_return null_or(co_await stronghold::store_api_token(id, token));
}

TaskResult ShellCommandBodies::clear_api_token() {
  const std::string id = app_->identifier();
  co_return null_or(co_await stronghold::clear_api_token(id));
}

TaskResult ShellCommandBodies::get_quillory_host_token() {
  const std::string id = app_->identifier();
  auto r = co_await stronghold::get_quillory_host_token(id);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::store_quillory_host_token(std::string token) {
  const std::string id = app_->identifier();
  co_return null_or(co_await stronghold::store_quillory_host_token(id, token));
}

TaskResult ShellCommandBodies::clear_quillory_host_token() {
  const std::string id = app_->identifier();
  co_return null_or(co_await stronghold::clear_quillory_host_token(id));
}

TaskResult ShellCommandBodies::clear_all_data() {
  const std::string id = app_->identifier();
  co_return null_or(co_await stronghold::clear_all_data(id));
}

TaskResult ShellCommandBodies::is_qtx_installed() {
  // A named local, so the probe lives in this frame until the awaited check has ended.
  auto probe = qtx::process_probe();
  auto r = co_await qtx::is_qtx_installed(probe);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::recheck_qtx_installation() {
  auto probe = qtx::process_probe();
  auto r = co_await qtx::recheck_qtx_installation(probe);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::download_update(std::string url) {
  // Converts the handle to the AppContext type before the call; the local also keeps the
  // application alive while the download is awaited.
  std::shared_ptr<AppContext> app = app_;
  auto r = co_await update::download_update(app, std::move(url));
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::install_update(std::string msi_path) {
  std::shared_ptr<AppContext> app = app_;
  co_return null_or(co_await update::install_update(app, std::move(msi_path)));
}

// There is no error branch: whatever state comes back is itself the answer, and only an exception
// can make the command fail.
TaskResult ShellCommandBodies::service_status() { co_return CommandReply(co_await service::service_status(app_)); }

TaskResult ShellCommandBodies::get_host_status() {
  // The snapshot's text keeps its published key order.
  co_return CommandReply::parse(co_await service::get_host_status(app_));
}

TaskResult ShellCommandBodies::start_service() {
  auto r = co_await service::start_service(app_);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::stop_service() {
  // The stop reports no failure, so the page gets null once the wait is over.
  co_await service::stop_service(app_);
  co_return CommandReply(nullptr);
}

TaskResult ShellCommandBodies::verify_compatibility() {
  auto r = co_await service::verify_compatibility(app_);
  if (!r) co_return std::unexpected(r.error());
  co_return CommandReply(*r);
}

TaskResult ShellCommandBodies::accept_client(std::string client_id) {
  co_return null_or(co_await service::accept_client(app_, std::move(client_id)));
}

TaskResult ShellCommandBodies::reject_client(std::string client_id) {
  co_return null_or(co_await service::reject_client(app_, std::move(client_id)));
}

TaskResult ShellCommandBodies::disconnect_client(std::string session_id, std::string client_id) {
  // Both ids are plain strings, so a swap would compile: session first, then client, here and in
  // the command table.
  co_return null_or(co_await service::disconnect_client(app_, std::move(session_id), std::move(client_id)));
}

}  // namespace vexaloft_host_v2_lib
