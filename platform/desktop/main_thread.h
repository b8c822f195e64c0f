#pragma once
// Crossing between the runtime and the GTK main thread, which owns every
// window and web view. Both directions post; neither side waits on the other.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/asio.h"

namespace platform::desktop {

// Runs `fn` on the GTK main thread: at once when called there while its loop
// runs, else from the loop's next iteration.
void invoke_on_main(std::function<void()> fn);

// Runs `fn` on the GTK main thread and resumes the awaiting task on its own
// executor with the result. `fn` must return a copyable value.
template <class F>
awaitable<std::invoke_result_t<F>> on_main(F fn) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F fn) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // Runtime -> GTK main thread: window objects belong to it.
        invoke_on_main([fn = std::move(fn), h]() mutable {
          R r = fn();
          auto ex = asio::get_associated_executor(*h);
          // GTK main thread -> runtime: the task resumes on its own executor.
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
      },
      use_awaitable, std::move(fn));
}

}  // namespace platform::desktop
