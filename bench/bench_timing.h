#pragma once

// Wall-clock helpers shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "mira/platform/cl/event_impl.h"
#include "mira/queue.h"
#include "mira/session.h"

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

// A session on the first OpenCL device whose queues record kernel start and end; set before the
// first queue is made.
inline mira::Session ProfilingSession() {
  setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
  setenv("MIRA_PROFILING", "1", /*overwrite=*/1);
  return mira::Session("opencl", 0);
}

// Enqueues `kernel` and returns its own run time in seconds, from the profiling events of a queue
// made while MIRA_PROFILING is set.
inline double KernelSeconds(const mira::Queue& queue, const mira::Kernel& kernel) {
  ::cl::Event event = mira::cl::ToClEvent(queue.Enqueue(kernel));
  queue.Wait();
  cl_ulong start = 0;
  cl_ulong end = 0;
  event.getProfilingInfo(CL_PROFILING_COMMAND_START, &start);
  event.getProfilingInfo(CL_PROFILING_COMMAND_END, &end);
  return static_cast<double>(end - start) * 1e-9;
}

}  // namespace mira::bench
