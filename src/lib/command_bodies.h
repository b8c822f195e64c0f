/*
 * Declares the implementation of the command interface that works on the running shell.
 * dispatch_command reaches it through the CommandBodies base: the CommandResult methods run
 * directly on the dispatching thread and must return promptly, while the TaskResult methods are
 * coroutines awaited on the runtime. get_hostname is not overridden, so the base's version serves
 * it.
 */
#pragma once
// The command bodies of the desktop program: windows and the loading
// hand-over here; the host service manager, token storage, the client-library
// probe and updates forwarded to their modules.
#include <memory>

#include "src/lib/app.h"
#include "src/lib/commands.h"

namespace vexaloft_host_v2_lib {

// Holds no state besides the application handle, so overlapping tasks share nothing else through
// this object.
class ShellCommandBodies final : public CommandBodies {
 public:
  explicit ShellCommandBodies(std::shared_ptr<ShellApp> app) : app_(std::move(app)) {}

  CommandResult show_window() override;
  CommandResult hide_window() override;
  CommandResult show_notifications() override;
  CommandResult hide_notifications() override;
  CommandResult resize_notifications(std::uint32_t height) override;

  // Task arguments are taken by value, since a coroutine may still need them after its caller's
  // copies are gone.
  TaskResult update_splash_progress(std::string phase, std::uint32_t progress) override;
  TaskResult mark_frontend_loaded() override;
  TaskResult get_api_token() override;
  TaskResult store_api_token(std::string token) override;
  TaskResult clear_api_token() override;
  TaskResult get_quillory_host_token() override;
  TaskResult store_quillory_host_token(std::string token) override;
  TaskResult clear_quillory_host_token() override;
  TaskResult clear_all_data() override;
  TaskResult is_qtx_installed() override;
  TaskResult recheck_qtx_installation() override;
  TaskResult download_update(std::string url) override;
  TaskResult install_update(std::string msi_path) override;
  TaskResult service_status() override;
  TaskResult get_host_status() override;
  TaskResult start_service() override;
  TaskResult stop_service() override;
  TaskResult verify_compatibility() override;
  TaskResult accept_client(std::string client_id) override;
  TaskResult reject_client(std::string client_id) override;
  TaskResult disconnect_client(std::string session_id, std::string client_id) override;

 private:
  // The coroutines read this after suspending; the task that runs them holds the bodies object,
  // and so this handle, until they end.
  std::shared_ptr<ShellApp> app_;
};

}  // namespace vexaloft_host_v2_lib
