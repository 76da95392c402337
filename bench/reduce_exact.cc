// The exact integer reductions against the floating ones: sums of 16M elements, int32 and int64
// added in 64 bits against float added in float (and, for int64, against double, which moves as
// many bytes), over the whole tensor (two passes) and along rows and columns. Prints each time,
// the ratios (the goal is at most 2) and the host's std::accumulate of the same int32 data as a
// baseline. Times are wall-clock of submit and wait,
// with the program already built.
//
//   MIRA_DEVICE_TYPE=all ./bench_reduce_exact

#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "bench_timing.h"
#include "mira/kernel/base/reduction.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace {

constexpr long kRows = 4096;
constexpr long kCols = 4096;
constexpr long kCount = kRows * kCols;
constexpr int kRepeats = 10;

struct Layout {
  const char* name;
  std::vector<int32_t> axes;
  std::vector<long> out_dims;
};

}  // namespace

int main() {
  setenv("MIRA_DEVICE_TYPE", "all", /*overwrite=*/0);
  mira::Session session("opencl", 0);
  mira::Queue queue = session.MakeQueue();

  std::vector<float> f(kCount);
  std::vector<double> f64(kCount);
  std::vector<int32_t> i32(kCount);
  std::vector<int64_t> i64(kCount);
  for (long i = 0; i < kCount; ++i) {
    i32[i] = static_cast<int32_t>(i % 1000);
    i64[i] = i32[i];
    f[i] = static_cast<float>(i32[i]);
    f64[i] = i32[i];
  }
  mira::Buffer df = session.MakeBuffer(mira::kReadWrite, kCount * 4, f.data());
  mira::Buffer d32 = session.MakeBuffer(mira::kReadWrite, kCount * 4, i32.data());
  mira::Buffer d64 = session.MakeBuffer(mira::kReadWrite, kCount * 8, i64.data());
  mira::Buffer df64 = session.MakeBuffer(mira::kReadWrite, kCount * 8, f64.data());
  mira::Buffer out = session.MakeBuffer(mira::kReadWrite, kRows * 8, nullptr);

  auto time = [&](mira::DataType in, const mira::Buffer& buffer, mira::DataType out_type,
                  const Layout& layout) {
    const mira::ReduceOption option(mira::ReduceOption::kSum, layout.axes, 1);
    const mira::TensorOption in_option(mira::Shape({kRows, kCols}), in);
    const mira::TensorOption out_option(mira::Shape(layout.out_dims), out_type);
    auto run = [&] {
      return mira::bench::Seconds([&] {
        queue.Submit<mira::Reduce>(option, in_option, buffer, out_option, out);
        queue.Wait();
      });
    };
    run();  // Builds the program.
    return mira::bench::Best(run, kRepeats);
  };

  const Layout layouts[] = {{"whole", {}, {}}, {"rows", {1}, {kRows}}, {"columns", {0}, {kCols}}};
  bool within = true;
  std::printf("sum of %ld elements: seconds (ratio to float)\n", kCount);
  for (const Layout& layout : layouts) {
    const double t_float = time(mira::DataType::kFloat, df, mira::DataType::kFloat, layout);
    const double t_int32 = time(mira::DataType::kInt32, d32, mira::DataType::kInt64, layout);
    const double t_double = time(mira::DataType::kDouble, df64, mira::DataType::kDouble, layout);
    const double t_int64 = time(mira::DataType::kInt64, d64, mira::DataType::kInt64, layout);
    std::printf(
        "  %-8s float %.4f  int32->int64 %.4f (%.2f)  double %.4f  int64 %.4f (%.2f of "
        "float, %.2f of double)\n",
        layout.name, t_float, t_int32, t_int32 / t_float, t_double, t_int64, t_int64 / t_float,
        t_int64 / t_double);
    within = within && t_int32 <= 2 * t_float && t_int64 <= 2 * t_double;
  }
  int64_t host_sum = 0;
  const double host = mira::bench::Best(
      [&] {
        return mira::bench::Seconds(
            [&] { host_sum = std::accumulate(i32.begin(), i32.end(), int64_t{0}); });
      },
      kRepeats);
  std::printf("  host std::accumulate of the int32 data: %.4f s (sum %lld)\n", host,
              static_cast<long long>(host_sum));
  std::printf("exact integer sums within twice the floating time of their width: %s\n",
              within ? "yes" : "no");
  return 0;
}
