#pragma once
// The application's side of the host service: the HostController that turns
// connection, session and client events into HostState changes published as
// "status-update", holds joining clients until the user decides (at most
// 5 s), and answers the backend link's requests (token, reconnect, restart,
// update).
//
// It holds only a clone of the application handle and looks up HostState,
// PendingApprovals and ServiceStatus in the application's registry when it
// needs them, so copies behave alike. Callbacks may run at the same time from
// any runtime task; each holds at most one lock at a time and never across an
// emit, a wait or a tray refresh.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "src/service/app_context.h"
#include "tarnwick_host_service/src/host/controller.h"

namespace vexaloft_host_v2_lib::service {

class AppHostController final : public TarnWickV2::host::HostController {
 public:
  // `generation`: ServiceStatus::next_generation() of the host service this
  // controller serves; once a newer one exists, its reports change nothing
  // (a session or client it reports is refused). 0: not tied to a generation.
  explicit AppHostController(std::shared_ptr<AppContext> app, std::uint64_t generation = 0)
      : app_(std::move(app)), generation_(generation) {}

  Async<std::string> get_auth_token() override;
  Async<void> on_connection_state_changed(TarnWickV2::host::ConnectionState state) override;
  Async<bool> on_disconnect(TarnWickV2::host::DisconnectReason reason) override;
  Async<void> restart_host(std::optional<std::string> reason) override;
  Async<void> update_host() override;
  Async<bool> on_session_start(std::string session_id, TimePoint started_at) override;
  Async<void> on_session_end(std::string session_id) override;
  Async<void> on_session_state_changed(std::string session_id, TarnWickV2::host::ConnectionState connection,
                                       TarnWickV2::host::MediaState video,
                                       TarnWickV2::host::MediaState audio) override;
  Async<bool> on_client_connect(TarnWickV2::host::ClientInfo client, std::string session_id) override;
  Async<void> on_client_state_changed(std::string client_id, std::string session_id,
                                      TarnWickV2::host::ConnectionState state, std::uint32_t num_gamepads) override;
  Async<void> on_client_disconnect(std::string client_id, std::string session_id) override;

 private:
  // True (and logged) when a newer host service has replaced ours.
  bool replaced(std::string_view report) const;

  std::shared_ptr<AppContext> app_;
  std::uint64_t generation_ = 0;
};

// The debug form of an optional text: None, or Some("...") with each double
// quotation mark and backslash escaped by a backslash.
std::string debug_optional(const std::optional<std::string>& text);

// The clock that times the subsystem's waits (the approval wait, the verify
// limit and its pauses): a platform::Clock registered in the application's
// registry, else the steady clock. Tests register a ManualClock.
std::shared_ptr<platform::Clock> service_clock(AppContext& app);

}  // namespace vexaloft_host_v2_lib::service
