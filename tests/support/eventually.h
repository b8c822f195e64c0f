#pragma once
// Waiting in tests for something another thread or process does.
#include <algorithm>
#include <chrono>
#include <thread>

namespace support {

// Polls `cond` until it holds or `limit` passes (a bound for a stuck test,
// not a timing requirement). The pause between polls grows from 1 ms to
// 20 ms: quick conditions are seen at once, slow ones cost little CPU.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace support
