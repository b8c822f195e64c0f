#pragma once
// The supervisor of one listed session: keeps the session program running
// through the executor, restarts it after each run, retries failed starts
// with a growing pause, carries out the table's actions while the program
// runs, and reports the session Starting once and Ended once.
//
// Log target: TarnWickV2::session.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "host/controller.h"
#include "platform/asio.h"
#include "platform/bounded_channel.h"
#include "platform/cancel_signal.h"
#include "platform/clock.h"
#include "session/types.h"
#include "tarnwick_host_service/elevated_executor/src/client/mod.h"

namespace TarnWickV2::session {

class SessionIpcHandler;

using ActionSender = platform::BoundedSender<SessionAction>;
using ActionReceiver = platform::BoundedReceiver<SessionAction>;
inline constexpr std::size_t kActionQueueCapacity = 16;

// How long a started session program has to identify itself.
inline constexpr std::chrono::seconds kIdentificationTimeout{50};

// What the table hands to a session's supervisor; owned by the task.
struct SupervisorInputs {
  std::shared_ptr<elevated_executor::client::ExecutorApi> executor;
  std::shared_ptr<host::HostController> controller;
  std::string session_id;
  SessionSettings settings;
  platform::CancelSignal cancel;  // the session's; the supervisor ends after it fired
  std::shared_ptr<platform::Clock> clock;
};

// The pause before a start attempt, by the count of attempts since the last
// successful start: none for 0, else 1.5^min(counter, 6) s.
std::chrono::microseconds pause_before_attempt(std::uint32_t counter);

// The session program's arguments: "session", "--pipe_path", the pipe name,
// "--session", the id, then the configured extras. The id is one element of
// the vector, never parsed or joined into a command line.
std::vector<std::string> session_program_args(const SessionSettings& settings, const std::string& pipe_name,
                                              const std::string& session_id);

// A list of texts as ["a", "b"], each quoted like SessionError's debug form.
std::string debug_list(const std::vector<std::string>& items);

// A run of the session program, handed from a successful start attempt to
// the supervisor. Dropping it fires the run signal, then disconnects every
// remote client still connected with "Session ended" (a detached task).
// It belongs to its session's supervisor task and is used on that task's
// strand only; nothing in it blocks: the destructor fires the signal and
// spawns the disconnects on `ex` without waiting for them.
class RunningSession {
 public:
  RunningSession(std::string session_id, std::shared_ptr<SessionIpcHandler> handler,
                 std::shared_ptr<host::HostController> controller, platform::CancelSignal run,
                 platform::asio::any_io_executor ex);
  RunningSession(RunningSession&& o) noexcept;
  RunningSession& operator=(RunningSession&&) = delete;
  ~RunningSession();

  const std::shared_ptr<SessionIpcHandler>& handler() const { return handler_; }
  const platform::CancelSignal& run_signal() const { return run_; }

 private:
  std::string session_id_;
  std::shared_ptr<SessionIpcHandler> handler_;
  std::shared_ptr<host::HostController> controller_;
  platform::CancelSignal run_;
  platform::asio::any_io_executor ex_;
};

// One start attempt: pipe server, executor request, identification wait.
// The session's end (in.cancel) abandons the attempt at any of its waits; the
// caller tells that apart by the signal itself.
platform::awaitable<std::expected<RunningSession, SessionError>> launch_session_process(const SupervisorInputs& in);

// The supervisor task; spawned once per started session, awaited by nobody.
platform::awaitable<void> run_session_supervisor(SupervisorInputs in, ActionReceiver actions);

// Reports the session Ended (video and audio Stopped); failure ignored.
platform::awaitable<void> report_session_ended(std::shared_ptr<host::HostController> controller,
                                               std::string session_id);

}  // namespace TarnWickV2::session
