#pragma once
// Client-library probe: whether the streaming product's virtual gamepad
// drivers are installed, found by loading its client library, opening one
// connection through it and closing it again. The answer of the last probe
// that finished is cached; at most one probe runs at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/asio.h"
#include "platform/dynamic_library.h"
#include "platform/result.h"

namespace vexaloft_host_v2_lib::qtx {

// The client library's Linux file name, searched the loader's usual way.
inline constexpr const char* kClientLibrary = "libTarnwickClient.so";
// The longest a command waits for a probe.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT = std::chrono::seconds(5);
// qtx_connect's status when the drivers are not installed.
inline constexpr std::uint32_t kStatusNotInstalled = 0xE0000001;

// The four exports, as plain C functions.
struct ClientSymbols {
  void* (*qtx_alloc)() = nullptr;
  void (*qtx_free)(void*) = nullptr;
  std::uint32_t (*qtx_connect)(void*) = nullptr;
  void (*qtx_disconnect)(void*) = nullptr;
};

// Looks the exports up in the order qtx_alloc, qtx_free, qtx_connect,
// qtx_disconnect; the error is the loader's text for the first one missing.
platform::Result<ClientSymbols> load_client_symbols(const platform::DynamicLibrary& lib);

// "5s" for five seconds: the limit as the time-out record writes it.
std::string seconds_text(std::chrono::milliseconds d);

// The probe's record (busy, cached) with the library it loads and the time
// limit. One per process (process_probe()); tests make their own. Thread-safe;
// held by shared_ptr because a probe that outlives its command keeps it.
class ProbeState : public std::enable_shared_from_this<ProbeState> {
 public:
  enum class Cached { Unknown, NotInstalled, Installed };

  explicit ProbeState(std::string library = kClientLibrary, std::chrono::milliseconds timeout = PROBE_TIMEOUT)
      : library_(std::move(library)), timeout_(timeout) {}

  // The probe itself (probe_client_library). Blocking: it waits on the
  // library's calls. While another probe runs, or when not forced and a
  // result is cached, answers from the cache (unknown reads as false).
  bool probe_client_library(bool force);

  // probe_client_library on the blocking pool under the time limit
  // (probe_client_library_with_timeout). A time-out or a failed probe answers
  // false for this call only; the probe is never stopped and still stores its
  // result when it finishes.
  platform::awaitable<bool> probe_client_library_with_timeout(bool force);

  Cached cached() const;
  bool busy() const;

 private:
  bool run_library_calls();
  // The cache's answer when no probe is to start (one runs, or not forced
  // and a result is cached); nothing when a probe is to run.
  std::optional<bool> answer_from_cache(bool force) const;

  const std::string library_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // held only while busy_ and cached_ are read or written
  bool busy_ = false;
  Cached cached_ = Cached::Unknown;
};

std::shared_ptr<ProbeState> process_probe();

// Commands: never fail; the reply is true or false. The probe is passed
// explicitly (the program passes process_probe()): g++ 12 destroys a
// coroutine's default-argument temporary twice.
platform::awaitable<platform::Result<bool>> is_qtx_installed(std::shared_ptr<ProbeState> probe);
platform::awaitable<platform::Result<bool>> recheck_qtx_installation(std::shared_ptr<ProbeState> probe);

}  // namespace vexaloft_host_v2_lib::qtx
