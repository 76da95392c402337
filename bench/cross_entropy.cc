// Cross entropy of float scores against int64 targets, on the device beside a plain host loop
// that computes the same losses (one thread, the maximum subtracted first): one position per
// sample ([8192, 1000], the row kernel: a work-group per sample) and many positions per sample
// ([16, 21, 4096], one work item per position), each without reduction and as a mean. Times are
// wall-clock of submit and wait, with the programs already built; the ratio is host / device.
//
//   MIRA_DEVICE_TYPE=all ./bench_cross_entropy

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timing.h"
#include "mira/kernel/train/loss.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace {

constexpr int kRepeats = 5;

struct Case {
  const char* name;
  long n, m, k;
};

// The losses of every sample and position, into `out`; returns their mean.
double HostLosses(const std::vector<float>& x, const std::vector<int64_t>& t, long n, long m,
                  long k, std::vector<float>& out) {
  double total = 0;
  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < k; ++j) {
      const float* col = x.data() + i * m * k + j;
      float top = col[0];
      for (long c = 1; c < m; ++c) top = std::max(top, col[c * k]);
      float sum = 0;
      for (long c = 0; c < m; ++c) sum += std::exp(col[c * k] - top);
      const float loss = std::log(sum) - (col[t[i * k + j] * k] - top);
      out[i * k + j] = loss;
      total += loss;
    }
  }
  return total / static_cast<double>(n * k);
}

}  // namespace

int main() {
  setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
  mira::Session session("opencl", 0);
  mira::Queue queue = session.MakeQueue();
  const Case cases[] = {{"rows [8192, 1000]", 8192, 1000, 1},
                        {"positions [16, 21, 4096]", 16, 21, 4096}};
  std::printf("cross entropy: seconds, host loop / device\n");
  for (const Case& c : cases) {
    const long scores = c.n * c.m * c.k;
    const long count = c.n * c.k;
    std::vector<float> x(scores);
    std::vector<int64_t> t(count);
    uint32_t seed = 1;
    for (float& v : x) {
      seed = seed * 1103515245u + 12345u;
      v = static_cast<float>((seed >> 8) % 8192) / 1024.0f - 4.0f;
    }
    for (long i = 0; i < count; ++i) t[i] = (i * 7) % c.m;
    mira::Buffer dx = session.MakeBuffer(mira::kReadWrite, scores * 4, x.data());
    mira::Buffer dt = session.MakeBuffer(mira::kReadWrite, count * 8, t.data());
    mira::Buffer out = session.MakeBuffer(mira::kReadWrite, count * 4, nullptr);
    std::vector<long> in_dims = {c.n, c.m};
    std::vector<long> target_dims = {c.n};
    if (c.k > 1) {
      in_dims.push_back(c.k);
      target_dims.push_back(c.k);
    }
    const mira::TensorOption in_option(mira::Shape(in_dims), mira::DataType::kFloat);
    const mira::TensorOption target_option(mira::Shape(target_dims), mira::DataType::kInt64);

    std::vector<float> host_out(count);
    double host_mean = 0;
    const double host = mira::bench::Best(
        [&] {
          return mira::bench::Seconds(
              [&] { host_mean = HostLosses(x, t, c.n, c.m, c.k, host_out); });
        },
        kRepeats);
    for (mira::LossReduction reduction : {mira::LossReduction::kNone, mira::LossReduction::kMean}) {
      const bool none = reduction == mira::LossReduction::kNone;
      mira::CrossEntropyLossOption option;
      option.reduction_ = reduction;
      const mira::TensorOption out_option(none ? mira::Shape(target_dims) : mira::Shape({1}),
                                          mira::DataType::kFloat);
      auto run = [&] {
        return mira::bench::Seconds([&] {
          queue.Submit<mira::CrossEntropyLoss>(option, in_option, dx, target_option, dt, out_option,
                                               out);
          queue.Wait();
        });
      };
      run();  // Builds the programs.
      const double device = mira::bench::Best(run, kRepeats);
      std::vector<float> got(none ? count : 1);
      queue.CopyDeviceToHost(got.data(), out, static_cast<int64_t>(got.size() * 4));
      const double check = none ? got[count / 2] : got[0];
      const double want = none ? host_out[count / 2] : host_mean;
      std::printf("  %-26s %-4s device %.4f  host %.4f  (%.1fx)  value %.5f, host %.5f\n", c.name,
                  none ? "none" : "mean", device, host, host / device, check, want);
    }
  }
  return 0;
}
