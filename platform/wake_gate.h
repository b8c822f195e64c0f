#pragma once
// The gate of an execution context: every wake that comes from another thread
// (a gRPC reactor, a waker on another runtime, a test thread) goes through
// it, so nothing is posted to a context that is being or has been destroyed.
//
// Each context has one gate, made on first use and closed when the context
// shuts down (a Runtime closes it once its threads are joined, before the
// context is destroyed). A post that got through finished before the close,
// so it landed in a context that was still alive; after the close every wake
// is refused and the waker treats the waiter as gone. Starting a task
// (platform::spawn) passes the gate as well, so no task starts on a context
// that is being torn down. A pass may start a task, which passes the gate
// again on the same thread (a gRPC thread handing a call to the runtime), so
// the gate's lock is recursive.
//
// The gate also lists the coroutines of its context that are parked in a
// wait queue (wait_queue.h): such a coroutine is owned by its own parked
// completion, which nothing in the context would ever destroy. Closing the
// gate destroys those completions while the context can still take the
// unwinding of their frames.
#include <memory>
#include <mutex>

#include "platform/asio.h"

namespace platform {

namespace detail {
// A parked waiter as the gate lists it.
struct GateLink {
  GateLink* gate_prev = nullptr;
  GateLink* gate_next = nullptr;
  // Destroys the parked completion (the gate is closed; nobody else touches it).
  void (*drop)(GateLink*) = nullptr;
};
}  // namespace detail

class WakeGate {
 public:
  WakeGate() { parked_.gate_prev = parked_.gate_next = &parked_; }
  WakeGate(const WakeGate&) = delete;
  WakeGate& operator=(const WakeGate&) = delete;

  // Runs `post` (which hands work to the context) if the gate is open; false
  // when it is closed. `post` must not run anything inline.
  template <class F>
  bool pass(F&& post) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::forward<F>(post)();
    return true;
  }

  // Closes the gate for good (waiting for a pass under way), then destroys the
  // completions of the waiters still parked. Call it while the context still
  // exists, with none of its threads running.
  void close() {
    detail::GateLink* chain = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      // From here only this thread touches the listed completions.
      for (auto* l = parked_.gate_next; l != &parked_;) {
        auto* next = l->gate_next;
        l->gate_prev = nullptr;
        l->gate_next = chain;
        chain = l;
        l = next;
      }
      parked_.gate_prev = parked_.gate_next = &parked_;
    }
    while (chain) {
      auto* l = chain;
      chain = l->gate_next;
      l->gate_next = nullptr;
      l->drop(l);  // may end the frame holding `l`
    }
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // For wait_queue.h. enlist: lists a parked waiter; false when closed.
  bool enlist(detail::GateLink* l) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    l->gate_next = &parked_;
    l->gate_prev = parked_.gate_prev;
    parked_.gate_prev->gate_next = l;
    parked_.gate_prev = l;
    return true;
  }
  // Delists a waiter and runs `resume` (which posts its completion) while the
  // context is known alive; false when closed (the gate owns it then).
  template <class F>
  bool delist_and(detail::GateLink* l, F&& resume) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    l->gate_prev->gate_next = l->gate_next;
    l->gate_next->gate_prev = l->gate_prev;
    l->gate_prev = l->gate_next = nullptr;
    std::forward<F>(resume)();
    return true;
  }

 private:
  std::recursive_mutex mu_;
  bool closed_ = false;
  detail::GateLink parked_;  // sentinel of the parked list
};

namespace detail {
// Holds the gate in the context's service registry, so the context's own
// shutdown closes it (also for contexts that no Runtime owns).
class WakeGateService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WakeGateService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { gate->close(); }
  const std::shared_ptr<WakeGate> gate = std::make_shared<WakeGate>();
};
}  // namespace detail

// The gate of `ctx`. Call it only while the context is alive (from a task on
// it, or from its owner).
inline std::shared_ptr<WakeGate> wake_gate(asio::execution_context& ctx) {
  return asio::use_service<detail::WakeGateService>(ctx).gate;
}

inline std::shared_ptr<WakeGate> wake_gate(const asio::any_io_executor& ex) {
  return wake_gate(asio::query(ex, asio::execution::context));
}

}  // namespace platform
