// The tray's service control over the host service manager.
#include "src/service/mod.h"
#include "src/service/status.h"
#include "src/tray/mod.h"

namespace vexaloft_host_v2_lib::tray {
namespace {

// Adapts the service functions to the TrayService interface, holding the application context that
// each call needs.
class AppService final : public TrayService {
 public:
  explicit AppService(std::shared_ptr<AppContext> app) : app_(std::move(app)) {}
  platform::awaitable<bool> is_running() override {
    auto status = app_->states().try_state<service::ServiceStatus>();
    // An unregistered ServiceStatus counts as not running, as the && then skips the await. The
    // local shared pointer keeps the status alive while is_running is suspended.
    co_return status && co_await status->is_running();
  }
  platform::awaitable<platform::Result<bool>> start() override { return service::start_service(app_); }
  platform::awaitable<void> stop() override { return service::stop_service(app_); }

 private:
  std::shared_ptr<AppContext> app_;
};

}  // namespace

std::shared_ptr<TrayService> app_service(std::shared_ptr<AppContext> app) {
  return std::make_shared<AppService>(std::move(app));
}

}  // namespace vexaloft_host_v2_lib::tray
