#pragma once
// Tells the thread sanitizer about an order it cannot see for itself.
//
// gRPC hands a call from the thread that starts an operation to the thread
// that runs its reaction inside libgrpc, which is not instrumented: to the
// sanitizer every field a reactor sets before starting the call and reads in
// a reaction looks raced. A reactor states that order itself: `hand_over(this)`
// before each operation it starts (and at the end of each reaction, for the
// next reaction on another thread), `take_over(this)` first thing in each
// reaction. Where gRPC's inline code builds its own call objects on our
// thread, `GrpcSetUp` keeps those accesses out of the sanitizer's record:
// gRPC's threads read them after a hand-over inside libgrpc, and the report
// would come without the writer's stack once the thread's history has moved
// on. All of these are empty without the sanitizer.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// Part of the sanitizer's runtime, not of its header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace platform {

inline void hand_over([[maybe_unused]] const void* owner) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(owner));
#endif
}

inline void take_over([[maybe_unused]] const void* owner) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(owner));
#endif
}

// A reaction's scope: takes over on entry, hands over on exit.
class Reaction {
 public:
  explicit Reaction(const void* owner) : owner_(owner) { take_over(owner_); }
  ~Reaction() { hand_over(owner_); }
  Reaction(const Reaction&) = delete;
  Reaction& operator=(const Reaction&) = delete;

 private:
  const void* owner_;
};

// Scope of a call into gRPC's inline code that only sets up gRPC's own
// objects (no reaction of ours runs inside it).
class GrpcSetUp {
 public:
  GrpcSetUp() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
  }
  ~GrpcSetUp() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
  }
  GrpcSetUp(const GrpcSetUp&) = delete;
  GrpcSetUp& operator=(const GrpcSetUp&) = delete;
};

}  // namespace platform
