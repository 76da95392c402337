// Elementwise ADD of two 16M-float tensors through the binary kernel, in GB/s of the three
// streams (two reads, one write), against the same loop on the host and against the host's
// memcpy bandwidth (a read and a write). Device time is the kernel's own (profiling events), with
// the program already built.
//
//   MIRA_DEVICE_TYPE=all ./bench_elementwise_add

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace {

constexpr long kCount = 16L << 20;
constexpr int kRepeats = 10;
constexpr double kGiga = 1e9;

using mira::bench::Seconds;

// Best of kRepeats runs.
double Best(const std::function<double()>& run) { return mira::bench::Best(run, kRepeats); }

}  // namespace

int main() {
  mira::Session session = mira::bench::ProfilingSession();
  mira::Queue queue = session.MakeQueue();

  std::vector<float> a(kCount), b(kCount), y(kCount, 0.0f);
  for (long i = 0; i < kCount; ++i) {
    a[i] = static_cast<float>(i % 1000);
    b[i] = static_cast<float>(i % 7) * 0.5f;
  }
  const int64_t bytes = kCount * static_cast<int64_t>(sizeof(float));
  mira::Buffer da = session.MakeBuffer(mira::kReadWrite, bytes, a.data());
  mira::Buffer db = session.MakeBuffer(mira::kReadWrite, bytes, b.data());
  mira::Buffer dy = session.MakeBuffer(mira::kReadWrite, bytes, y.data());
  const mira::TensorOption option(mira::Shape({kCount}), mira::DataType::kFloat);
  const mira::BinaryOption add(mira::BinaryOption::kAdd, 1.0f);

  auto device_run = [&] {
    return mira::bench::KernelSeconds(
        queue, mira::Binary::Create(queue.impl(), add, option, da, option, db, option, dy));
  };
  device_run();  // Builds the program.
  const double device = Best(device_run);
  queue.CopyDeviceToHost(y.data(), dy, bytes);
  for (long i : {0L, 12345L, kCount - 1}) {
    if (y[i] != a[i] + b[i]) {
      std::fprintf(stderr, "wrong sum at %ld: %g\n", i, y[i]);
      return 1;
    }
  }

  std::vector<float> host_y(kCount, 0.0f);
  const double host = Best([&] {
    return Seconds([&] {
      const float* pa = a.data();
      const float* pb = b.data();
      float* py = host_y.data();
      for (long i = 0; i < kCount; ++i) py[i] = pa[i] + pb[i] * 1.0f;
    });
  });
  std::vector<float> copy(kCount, 0.0f);
  const double memcpy_time =
      Best([&] { return Seconds([&] { std::memcpy(copy.data(), a.data(), bytes); }); });
  if (host_y[kCount - 1] != y[kCount - 1] || copy[kCount - 1] != a[kCount - 1]) return 1;

  const double device_gbs = 3.0 * bytes / device / kGiga;
  const double host_gbs = 3.0 * bytes / host / kGiga;
  const double memcpy_gbs = 2.0 * bytes / memcpy_time / kGiga;
  std::printf("elementwise ADD of 2 x %ld floats (best of %d)\n", kCount, kRepeats);
  std::printf("  device kernel   %8.3f ms  %7.2f GB/s\n", device * 1e3, device_gbs);
  std::printf("  host loop       %8.3f ms  %7.2f GB/s\n", host * 1e3, host_gbs);
  std::printf("  host memcpy     %8.3f ms  %7.2f GB/s\n", memcpy_time * 1e3, memcpy_gbs);
  std::printf("  device / host loop   %.2fx\n", device_gbs / host_gbs);
  std::printf("  device / memcpy      %.2fx\n", device_gbs / memcpy_gbs);
  return 0;
}
