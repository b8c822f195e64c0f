#pragma once
// How the cost of some work grows with the size of its input, measured in
// one run: the time at eight times a size over the time at the size. Work of
// linear cost gives about 8, of quadratic cost about 64. The time is the
// thread's CPU time, which waiting for a busy machine's cores does not add
// to, and the least of several runs, small and large taken in turns.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace support {

// Between linear growth (8 to 10 seen here, caches add a little) and
// quadratic (35 to 60 seen, as linear parts of the work dilute it).
inline constexpr double kLinearGrowthLimit = 20;

// `make(n)` builds the input of size n (not timed); `work(input)` is timed.
template <class Make, class Work>
double eightfold_growth(std::size_t n, Make&& make, Work&& work, int runs = 5) {
  const auto small = make(n);
  const auto large = make(8 * n);
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  auto time = [&](const auto& input) {
    const double start = cpu_now();
    work(input);
    return cpu_now() - start;
  };
  double t_small = std::numeric_limits<double>::infinity(), t_large = t_small;
  for (int i = 0; i < runs; ++i) {
    t_small = std::min(t_small, time(small));
    t_large = std::min(t_large, time(large));
  }
  return t_large / std::max(t_small, 1e-9);
}

}  // namespace support
