#pragma once
// The host's side of the command bridge: recognises the application's 27
// commands, takes their arguments out of the call and runs each one, either
// at once on the calling (main) thread or as a task on the runtime, handing
// the outcome to the call's responder exactly once.
//
// The bodies live behind CommandBodies so the desktop shell can forward them
// to the real implementations (windows, tokens, probe, update, service
// manager) and tests can use a fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/asio.h"
#include "platform/result.h"

namespace vexaloft_host_v2_lib {

// A command's reply value. Ordered, so a reply built from JSON text (the host
// status snapshot) keeps its published key order.
using CommandReply = nlohmann::ordered_json;
using CommandResult = platform::Result<CommandReply>;
using TaskResult = platform::awaitable<CommandResult>;

// The command bodies. Sync bodies are called on the main thread and must be
// short; task bodies are awaited on a runtime thread and may be called
// concurrently (also two calls of one command). Arguments arrive already
// extracted and typed. A failure's text is the call's rejection, unchanged.
class CommandBodies {
 public:
  virtual ~CommandBodies() = default;

  // --- sync (main thread) ---
  virtual CommandResult show_window() = 0;
  virtual CommandResult hide_window() = 0;
  virtual CommandResult show_notifications() = 0;
  virtual CommandResult hide_notifications() = 0;
  virtual CommandResult resize_notifications(std::uint32_t height) = 0;
  // Defaults to the system's host name (get_hostname below).
  virtual CommandResult get_hostname();

  // --- task (runtime) ---
  virtual TaskResult update_splash_progress(std::string phase, std::uint32_t progress) = 0;
  virtual TaskResult mark_frontend_loaded() = 0;
  virtual TaskResult get_api_token() = 0;
  virtual TaskResult store_api_token(std::string token) = 0;
  virtual TaskResult clear_api_token() = 0;
  virtual TaskResult get_quillory_host_token() = 0;
  virtual TaskResult store_quillory_host_token(std::string token) = 0;
  virtual TaskResult clear_quillory_host_token() = 0;
  virtual TaskResult clear_all_data() = 0;
  virtual TaskResult is_qtx_installed() = 0;
  virtual TaskResult recheck_qtx_installation() = 0;
  virtual TaskResult download_update(std::string url) = 0;
  virtual TaskResult install_update(std::string msi_path) = 0;
  virtual TaskResult service_status() = 0;
  virtual TaskResult get_host_status() = 0;
  virtual TaskResult start_service() = 0;
  virtual TaskResult stop_service() = 0;
  virtual TaskResult verify_compatibility() = 0;
  virtual TaskResult accept_client(std::string client_id) = 0;
  virtual TaskResult reject_client(std::string client_id) = 0;
  virtual TaskResult disconnect_client(std::string session_id, std::string client_id) = 0;
};

// One call from a page. `respond` is called exactly once for a handled call
// (from the calling thread for sync commands and argument failures of sync
// commands, from a runtime thread for task commands); never for an unhandled
// one. Never log `args` or the reply: both may hold tokens.
struct CommandCall {
  std::string name;
  nlohmann::json args;  // an object; null counts as no arguments
  std::function<void(CommandResult)> respond;
};

// Whether `name` is one of the 27 commands (exact, case-sensitive).
bool is_app_command(std::string_view name);

// Handles a call: false (nothing else done, `respond` not called) when the
// name is not one of the 27; the caller then rejects the call with
// unknown_command_text(). Sync commands run here, on the calling thread; task
// commands are started on `runtime` and answered when they end (nothing
// cancels or awaits them). `bodies` is kept alive by every task started.
bool dispatch_command(CommandCall call, std::shared_ptr<CommandBodies> bodies,
                      platform::asio::any_io_executor runtime);

// "Command {} not found".
std::string unknown_command_text(std::string_view name);

// Whether a call's arguments nest arrays and objects deeper than any reader
// of outside input accepts (platform::text::kMaxJsonDepth; the arguments
// object itself is the first level). Without recursion: a page can nest far
// deeper than any stack.
bool args_nest_too_deep(const nlohmann::json& args);
// "invalid args for command {}: recursion limit exceeded".
std::string too_deep_args_text(std::string_view name);

// The computer's host name without its domain. Errors: "Failed to get
// hostname buffer size" (the system reports no name), "failed to fetch
// hostname {}" (the system's error, or the UTF-8 decoding error).
platform::Result<std::string> get_hostname();
// The same over a given source of the raw name bytes (tests).
platform::Result<std::string> get_hostname_from(const std::function<platform::Result<std::string>()>& raw_name);

}  // namespace vexaloft_host_v2_lib
