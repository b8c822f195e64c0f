#include "src/lib/command_bodies.h"

#include "platform/desktop/main_thread.h"
#include "src/lib/loading.h"
#include "src/service/clients.h"
#include "src/service/mod.h"
#include "src/service/status.h"
#include "src/window/mod.h"

namespace vexaloft_host_v2_lib {
namespace {

CommandResult null_or(const platform::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return CommandReply(nullptr);
}

CommandResult unavailable(std::string_view command) {
  return platform::fail(std::string(command) + " is not available yet");
}

}  // namespace

void ShellCommandBodies::set_delegate(std::shared_ptr<CommandBodies> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<CommandBodies> ShellCommandBodies::delegate() const {
  std::lock_guard lock(mu_);
  return delegate_;
}

CommandResult ShellCommandBodies::show_window() { return null_or(window::show_window(*app_)); }
CommandResult ShellCommandBodies::hide_window() { return null_or(window::hide_window(*app_)); }
CommandResult ShellCommandBodies::show_notifications() { return null_or(window::show_notifications(*app_)); }
CommandResult ShellCommandBodies::hide_notifications() { return null_or(window::hide_notifications(*app_)); }
CommandResult ShellCommandBodies::resize_notifications(std::uint32_t height) {
  return null_or(window::resize_notifications(*app_, height));
}

TaskResult ShellCommandBodies::update_splash_progress(std::string phase, std::uint32_t progress) {
  co_return null_or(vexaloft_host_v2_lib::update_splash_progress(*app_, phase, progress));
}

TaskResult ShellCommandBodies::mark_frontend_loaded() {
  co_return null_or(co_await vexaloft_host_v2_lib::mark_frontend_loaded(app_));
}

#define QUILLORY_DELEGATED(call, name)              \
  if (auto d = delegate()) co_return co_await d->call; \
  co_return unavailable(name)

TaskResult ShellCommandBodies::get_api_token() { QUILLORY_DELEGATED(get_api_token(), "get_api_token"); }
TaskResult ShellCommandBodies::store_api_token(std::string token) {
  QUILLORY_DELEGATED(store_api_token(std::move(token)), "store_api_token");
}
TaskResult ShellCommandBodies::clear_api_token() { QUILLORY_DELEGATED(clear_api_token(), "clear_api_token"); }
TaskResult ShellCommandBodies::get_quillory_host_token() {
  QUILLORY_DELEGATED(get_quillory_host_token(), "get_quillory_host_token");
}
TaskResult ShellCommandBodies::store_quillory_host_token(std::string token) {
  QUILLORY_DELEGATED(store_quillory_host_token(std::move(token)), "store_quillory_host_token");
}
TaskResult ShellCommandBodies::clear_quillory_host_token() {
  QUILLORY_DELEGATED(clear_quillory_host_token(), "clear_quillory_host_token");
}
TaskResult ShellCommandBodies::clear_all_data() { QUILLORY_DELEGATED(clear_all_data(), "clear_all_data"); }
TaskResult ShellCommandBodies::is_qtx_installed() { QUILLORY_DELEGATED(is_qtx_installed(), "is_qtx_installed"); }
TaskResult ShellCommandBodies::recheck_qtx_installation() {
  QUILLORY_DELEGATED(recheck_qtx_installation(), "recheck_qtx_installation");
}
TaskResult ShellCommandBodies::download_update(std::string url) {
  QUILLORY_DELEGATED(download_update(std::move(url)), "download_update");
}
TaskResult ShellCommandBodies::install_update(std::string msi_path) {
  QUILLORY_DELEGATED(install_update(std::move(msi_path)), "install_update");
}

#undef QUILLORY_DELEGATED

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
  co_return null_or(co_await service::disconnect_client(app_, std::move(session_id), std::move(client_id)));
}

}  // namespace vexaloft_host_v2_lib
