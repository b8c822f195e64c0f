#pragma once
// Crossing between the runtime and the GTK main thread, which owns every
// window and web view. Both directions post; neither side waits on the other.
//
// Every hop promises an answer: a job runs on the main thread while its loop
// runs, or it is dropped unrun and freed once the loop has ended (see
// MainLoopScope), and the awaiting side then gets its "gone" answer.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/asio.h"
#include "platform/oneshot.h"

namespace platform::desktop {

// Runs `fn` on the GTK main thread: at once when called there while its loop
// runs, else from the loop's next iteration (in the order of the calls). Once
// the loop has ended (a MainLoopScope closed) `fn` is destroyed unrun.
void invoke_on_main(std::function<void()> fn);

// The lifetime of one main loop, held on the main thread around it. While a
// scope lives, hops queue and run; its destructor (once the loop has ended)
// drops every hop still queued, unrun, and every later one, until the next
// scope opens. Before the first scope, hops queue for whichever loop runs.
class MainLoopScope {
 public:
  MainLoopScope();
  ~MainLoopScope();
  MainLoopScope(const MainLoopScope&) = delete;
  MainLoopScope& operator=(const MainLoopScope&) = delete;
};

namespace detail {
template <class R>
awaitable<std::optional<R>> receive_answer(OneshotReceiver<R> rx) {
  co_return co_await rx.receive();
}
}  // namespace detail

// The one hop with an answer: hands `fn` to `post` (which runs it on the main
// thread or destroys it unrun) and resumes the awaiting task on its own
// executor with the result, or with nothing when the job was dropped. `fn`
// must return a movable value. The job is posted at the call. (Not a
// coroutine itself: g++ 12 destroys a by-value coroutine parameter moved into
// a lambda capture twice.)
template <class Post, class F>
awaitable<std::optional<std::invoke_result_t<F>>> hop_to_main(Post&& post, F fn) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = make_oneshot<R>();
  auto sender = std::make_shared<OneshotSender<R>>(std::move(tx));
  // Runtime -> GTK main thread: window objects belong to it. The answer comes
  // back through the channel, which wakes the task on its own executor; a
  // dropped job closes the channel as it is freed.
  post(std::function<void()>([fn = std::move(fn), sender]() mutable { sender->send(fn()); }));
  return detail::receive_answer<R>(std::move(rx));
}

// hop_to_main through invoke_on_main; a result that never comes (the main
// loop has ended) gives a default value.
template <class F>
awaitable<std::invoke_result_t<F>> on_main(F fn) {
  using R = std::invoke_result_t<F>;
  auto answer = hop_to_main(&invoke_on_main, std::move(fn));
  auto r = co_await std::move(answer);
  co_return r ? std::move(*r) : R{};
}

}  // namespace platform::desktop
