#pragma once
// Completion queues driven by threads of our own.
//
// gRPC's callback API serves its reactions from a pool of its own threads
// that wait on a completion queue with a one-second deadline, so a process
// that merely holds a callback server or channel wakes several times a second
// doing nothing. The bridges use the asynchronous API instead: every
// operation carries a Tag, and one thread per queue waits with no deadline
// and runs each Tag's done(ok) as it comes back. At rest that thread sleeps.
#include <grpcpp/completion_queue.h>
#include <pthread.h>

#include <thread>
#include <utility>

#include "platform/handover.h"

namespace platform::grpc_queue {

// An operation's completion tag: done() runs once, on the queue's thread,
// and disposes of the tag.
struct Tag {
  virtual ~Tag() = default;
  virtual void done(bool ok) = 0;
};

// A new tag, handed over to the queue's thread: the tag is built here and
// read there after a hand-over inside libgrpc, which the thread sanitizer
// cannot see.
template <class T, class... Args>
T* make_tag(Args&&... args) {
  auto* tag = new T(std::forward<Args>(args)...);
  hand_over(tag);
  return tag;
}

// Runs every tag that comes back on `cq` until the queue is shut down and
// drained.
inline void drive(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
    take_over(tag);
    static_cast<Tag*>(tag)->done(ok);
  }
}

// A thread that drives `cq` (named for the thread lists of tools).
inline std::thread driver(grpc::CompletionQueue& cq, const char* name) {
  std::thread t([&cq] { drive(cq); });
  ::pthread_setname_np(t.native_handle(), name);
  return t;
}

// The queue of every client call of the process. It lives as long as the
// process: its thread is never joined, and calls may end at any time.
inline grpc::CompletionQueue& client_queue() {
  static grpc::CompletionQueue* const cq = [] {
    auto* q = new grpc::CompletionQueue();
    driver(*q, "grpc-client-cq").detach();
    return q;
  }();
  return *cq;
}

}  // namespace platform::grpc_queue
