#pragma once
// Crossing between the runtime and the GTK main thread, which owns every
// window and web view. Both directions post; neither side waits on the other.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/asio.h"
#include "platform/oneshot.h"

namespace platform::desktop {

// Runs `fn` on the GTK main thread: at once when called there while its loop
// runs, else from the loop's next iteration (in the order of the calls).
void invoke_on_main(std::function<void()> fn);

// Runs `fn` on the GTK main thread and resumes the awaiting task on its own
// executor with the result. `fn` must return a copyable value. A result that
// never comes (the main loop has ended) gives a default value.
template <class F>
awaitable<std::invoke_result_t<F>> on_main(F fn) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = make_oneshot<R>();
  auto sender = std::make_shared<OneshotSender<R>>(std::move(tx));
  // Runtime -> GTK main thread: window objects belong to it. The answer comes
  // back through the channel, which wakes the task on its own executor.
  invoke_on_main([fn = std::move(fn), sender]() mutable { sender->send(fn()); });
  auto r = co_await rx.receive();
  co_return r ? std::move(*r) : R{};
}

}  // namespace platform::desktop
