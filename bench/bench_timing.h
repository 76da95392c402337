#pragma once

// Wall-clock helpers shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <functional>

namespace mira::bench {

// Best of `repeats` runs of `run`, which returns its own time in seconds.
inline double Best(const std::function<double()>& run, int repeats) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) best = std::min(best, run());
  return best;
}

inline double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace mira::bench
