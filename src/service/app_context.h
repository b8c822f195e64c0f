#pragma once
// What the host service manager and the executor service control need of the
// desktop shell and the built-in application configuration: the application
// handle. The desktop shell implements it; tests use a fake.
//
// Thread safety: every member may be called from any runtime thread.
#include <any>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/asio.h"
#include "platform/result.h"

namespace vexaloft_host_v2_lib {

// The application's registry of shared values, one per type, filled by the
// set-up step and looked up by type wherever the application handle is at hand.
class StateRegistry {
 public:
  // Registers `value` for its type; a second registration of a type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The registered value of type T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> values_;
};

class AppContext {
 public:
  virtual ~AppContext() = default;

  // The application identifier of the built-in configuration ("in.quillory.app").
  virtual std::string identifier() const = 0;
  // A plug-in setting of the built-in configuration ("executor", "session"),
  // or nothing when absent.
  virtual std::optional<nlohmann::json> plugin_setting(std::string_view name) const = 0;
  // The resource folder (next to the program; holds the executor and the host
  // configuration). On Windows its text may begin with "\\?\".
  virtual platform::Result<std::filesystem::path> resource_dir() const = 0;
  // The application log folder, or nothing when there is none.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;

  // Emits a front-end event with a JSON payload to every window.
  virtual platform::Result<void> emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Emits a payload given as valid JSON text as it is: its key order reaches
  // the window (a json value would sort the keys).
  virtual platform::Result<void> emit_json_text(std::string_view event, std::string_view payload_json) = 0;
  // The one report that the host service's state changed, which every view
  // of it observes: the front end hears "service_running" with `running`
  // when that is given (the backend join completed, or the service is gone),
  // and the tray menu is rebuilt (nothing without a tray). Failures of either
  // are dropped: the next change shows the whole state again.
  virtual platform::awaitable<void> service_state_changed(std::optional<bool> running) = 0;
  // The stored API token (credential-store entry: service name identifier(),
  // user name "api_token"); empty when none is stored or the stored value is
  // not valid UTF-8; an error with the store's text when the store fails.
  // The store blocks: the read runs on the blocking pool, never on the
  // caller's runtime thread.
  virtual platform::awaitable<platform::Result<std::string>> get_api_token() = 0;

  StateRegistry& states() { return states_; }

 private:
  StateRegistry states_;
};

}  // namespace vexaloft_host_v2_lib
