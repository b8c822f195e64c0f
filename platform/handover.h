#pragma once
// Tells the thread sanitizer about an order it cannot see for itself.
//
// gRPC hands a call from the thread that starts an operation to the thread
// that runs its reaction inside libgrpc, which is not instrumented: to the
// sanitizer every field a reactor sets before starting the call and reads in
// a reaction looks raced. A reactor states that order itself: `hand_over(this)`
// before each operation it starts (and at the end of each reaction, for the
// next reaction on another thread), `take_over(this)` first thing in each
// reaction. Both are empty without the sanitizer.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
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

}  // namespace platform
