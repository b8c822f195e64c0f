#include "src/qtx/mod.h"

#include <exception>
#include <variant>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "platform/blocking.h"
#include "platform/log.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"

namespace vexaloft_host_v2_lib::qtx {
namespace asio = platform::asio;

namespace {

constexpr const char* kTarget = "vexaloft_host_v2_lib::qtx";

template <class Fn>
platform::Result<void> lookup(const platform::DynamicLibrary& lib, const char* name, Fn& out) {
  auto address = lib.symbol(name);
  if (!address) return std::unexpected(address.error());
  out = reinterpret_cast<Fn>(*address);
  return {};
}

}  // namespace

platform::Result<ClientSymbols> load_client_symbols(const platform::DynamicLibrary& lib) {
  ClientSymbols s;
  if (auto r = lookup(lib, "qtx_alloc", s.qtx_alloc); !r) return std::unexpected(r.error());
  if (auto r = lookup(lib, "qtx_free", s.qtx_free); !r) return std::unexpected(r.error());
  if (auto r = lookup(lib, "qtx_connect", s.qtx_connect); !r) return std::unexpected(r.error());
  if (auto r = lookup(lib, "qtx_disconnect", s.qtx_disconnect); !r) return std::unexpected(r.error());
  return s;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

ProbeState::Cached ProbeState::cached() const {
  std::lock_guard lock(mu_);
  return cached_;
}

bool ProbeState::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

bool ProbeState::run_library_calls() {
  // A missing or broken library and a missing export are ordinary answers.
  auto lib = platform::DynamicLibrary::open(library_);
  if (!lib) return false;
  auto sym = load_client_symbols(*lib);
  if (!sym) return false;
  // All four calls are made, in this order, whatever the status.
  void* handle = sym->qtx_alloc();
  const std::uint32_t status = sym->qtx_connect(handle);
  sym->qtx_disconnect(handle);
  sym->qtx_free(handle);
  return status != kStatusNotInstalled;
}

bool ProbeState::probe_client_library(bool force) {
  {
    std::lock_guard lock(mu_);
    if (busy_ || (!force && cached_ != Cached::Unknown)) return cached_ == Cached::Installed;
    busy_ = true;
  }
  bool installed = false;
  try {
    installed = run_library_calls();
  } catch (...) {
    // A probe that fails abnormally leaves the cache as it was but must not
    // keep every later probe away.
    std::lock_guard lock(mu_);
    busy_ = false;
    throw;
  }
  std::lock_guard lock(mu_);
  cached_ = installed ? Cached::Installed : Cached::NotInstalled;
  busy_ = false;
  return installed;
}

std::optional<bool> ProbeState::answer_from_cache(bool force) const {
  std::lock_guard lock(mu_);
  if (busy_ || (!force && cached_ != Cached::Unknown)) return cached_ == Cached::Installed;
  return std::nullopt;
}

platform::awaitable<bool> ProbeState::probe_client_library_with_timeout(bool force) {
  // An answer from the cache needs no thread of the blocking pool, which the
  // running probe and other blocking work may keep busy: it comes at once.
  // (The probe checks again under its lock before it loads anything.)
  if (auto cached = answer_from_cache(force)) co_return *cached;
  // The answer: the probe's result, or the text of its failure.
  using Outcome = std::variant<bool, std::string>;
  auto [sender, receiver] = platform::make_oneshot<Outcome>();
  asio::post(platform::blocking_pool(), [self = shared_from_this(), force, sender = std::move(sender)]() mutable {
    try {
      sender.send(Outcome(self->probe_client_library(force)));
    } catch (const std::exception& e) {
      sender.send(Outcome(std::string(e.what())));
    } catch (...) {
      sender.send(Outcome(std::string("unknown failure")));
    }
  });

  // The race runs on a strand of its own: its branches must not run in parallel.
  auto ex = co_await asio::this_coro::executor;
  const auto limit = timeout_;
  auto race = [&receiver, limit]() -> platform::awaitable<std::variant<std::optional<Outcome>, std::monostate>> {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (receiver.receive() || platform::sleep_for(limit));
  };
  auto strand = asio::make_strand(ex);
  auto answer = co_await asio::co_spawn(strand, std::move(race), platform::use_awaitable);

  if (answer.index() == 1) {
    QLOG_WARN(kTarget, "qtx probe timed out after {}", seconds_text(limit));
    co_return false;
  }
  auto& outcome = std::get<0>(answer);
  if (!outcome) {
    QLOG_WARN(kTarget, "qtx probe task failed: {}", "the probe ended without an answer");
    co_return false;
  }
  if (auto* failure = std::get_if<std::string>(&*outcome)) {
    QLOG_WARN(kTarget, "qtx probe task failed: {}", *failure);
    co_return false;
  }
  co_return std::get<bool>(*outcome);
}

std::shared_ptr<ProbeState> process_probe() {
  static auto probe = std::make_shared<ProbeState>();
  return probe;
}

platform::awaitable<platform::Result<bool>> is_qtx_installed(std::shared_ptr<ProbeState> probe) {
  co_return co_await probe->probe_client_library_with_timeout(false);
}

platform::awaitable<platform::Result<bool>> recheck_qtx_installation(std::shared_ptr<ProbeState> probe) {
  co_return co_await probe->probe_client_library_with_timeout(true);
}

}  // namespace vexaloft_host_v2_lib::qtx
