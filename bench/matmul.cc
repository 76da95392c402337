// A 1024 x 1024 float product through the "MatMul" kernel, in GFLOP/s, against a naive triple
// loop on the host (i-k-j order, so that the inner loop streams both rows). Device time is the
// kernel's own (profiling events), with the program already built; the result is checked
// against the host's on sampled elements.
//
//   MIRA_DEVICE_TYPE=all ./bench_matmul

#include "mira/kernel/base/matmul.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace {

constexpr long kSize = 1024;
constexpr int kRepeats = 3;
constexpr double kFlops = 2.0 * kSize * kSize * kSize;

using mira::bench::Seconds;

// Best of kRepeats runs.
double Best(const std::function<double()>& run) { return mira::bench::Best(run, kRepeats); }

}  // namespace

int main() {
  mira::Session session = mira::bench::ProfilingSession();
  mira::Queue queue = session.MakeQueue();

  const long count = kSize * kSize;
  std::vector<float> a(count), b(count), y(count, 0.0f);
  for (long i = 0; i < count; ++i) {
    a[i] = static_cast<float>(i % 13) * 0.25f - 1.5f;
    b[i] = static_cast<float>(i % 11) * 0.5f - 2.5f;
  }
  const int64_t bytes = count * static_cast<int64_t>(sizeof(float));
  mira::Buffer da = session.MakeBuffer(mira::kReadWrite, bytes, a.data());
  mira::Buffer db = session.MakeBuffer(mira::kReadWrite, bytes, b.data());
  mira::Buffer dy = session.MakeBuffer(mira::kReadWrite, bytes, y.data());
  const mira::TensorOption option(mira::Shape({kSize, kSize}), mira::DataType::kFloat);
  const mira::MatMulOption plain(false, false, 1.0f, 0.0f);

  auto device_run = [&] {
    return mira::bench::KernelSeconds(
        queue, mira::MatMul::Create(queue.impl(), plain, option, da, option, db, option, dy));
  };
  device_run();  // Builds the program.
  const double device = Best(device_run);
  queue.CopyDeviceToHost(y.data(), dy, bytes);

  std::vector<float> host_y(count, 0.0f);
  const double host = Best([&] {
    return Seconds([&] {
      std::fill(host_y.begin(), host_y.end(), 0.0f);
      for (long i = 0; i < kSize; ++i) {
        float* row = host_y.data() + i * kSize;
        for (long k = 0; k < kSize; ++k) {
          const float aik = a[i * kSize + k];
          const float* brow = b.data() + k * kSize;
          for (long j = 0; j < kSize; ++j) row[j] += aik * brow[j];
        }
      }
    });
  });
  for (long i = 0; i < count; i += 9973) {
    if (std::fabs(y[i] - host_y[i]) > 1e-3f * (1.0f + std::fabs(host_y[i]))) {
      std::fprintf(stderr, "wrong product at %ld: %g vs %g\n", i, y[i], host_y[i]);
      return 1;
    }
  }

  const double device_gflops = kFlops / device * 1e-9;
  const double host_gflops = kFlops / host * 1e-9;
  std::printf("float GEMM %ld x %ld x %ld (best of %d)\n", kSize, kSize, kSize, kRepeats);
  std::printf("  device kernel    %9.3f ms  %7.2f GFLOP/s\n", device * 1e3, device_gflops);
  std::printf("  host triple loop %9.3f ms  %7.2f GFLOP/s\n", host * 1e3, host_gflops);
  std::printf("  device / host loop   %.2fx\n", device_gflops / host_gflops);
  return 0;
}
