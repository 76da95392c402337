// The CPU matrix library on 16M floats: a sum of all elements (a reduction, which adds strictly
// left to right) and a broadcast addition of a [4096, 4096] matrix and a [4096] row, each in
// GB/s of the streams it moves, beside the plain host loop doing the same work.
//
//   ./bench_mblas_ops

#include <cstdio>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "mblas/function/binary.h"
#include "mblas/function/reduction.h"
#include "mblas/matrix.h"

namespace {

constexpr long kRows = 4096;
constexpr long kCols = 4096;
constexpr long kCount = kRows * kCols;
constexpr int kRepeats = 10;
constexpr double kGiga = 1e9;

using mira::bench::Seconds;

double Best(const std::function<double()>& run) { return mira::bench::Best(run, kRepeats); }

void Report(const char* what, double bytes, double lib, double host) {
  std::printf("%s\n", what);
  std::printf("  mblas       %8.3f ms  %7.2f GB/s\n", lib * 1e3, bytes / lib / kGiga);
  std::printf("  host loop   %8.3f ms  %7.2f GB/s\n", host * 1e3, bytes / host / kGiga);
  std::printf("  mblas / host loop   %.2fx\n", host / lib);
}

}  // namespace

int main() {
  mblas::Matrix a(mblas::Shape({kRows, kCols}), mblas::kFloat);
  mblas::Matrix row(mblas::Shape({kCols}), mblas::kFloat);
  float* pa = a.data<float>();
  float* prow = row.data<float>();
  for (long i = 0; i < kCount; ++i) pa[i] = static_cast<float>(i % 1000) * 0.25f;
  for (long j = 0; j < kCols; ++j) prow[j] = static_cast<float>(j % 7) * 0.5f;
  const double bytes = static_cast<double>(kCount) * sizeof(float);

  // Sum of all elements.
  float lib_sum = 0;
  const double lib_reduce =
      Best([&] { return Seconds([&] { lib_sum = a.Sum().data<float>()[0]; }); });
  float host_sum = 0;
  const double host_reduce = Best([&] {
    return Seconds([&] {
      float acc = 0;
      for (long i = 0; i < kCount; ++i) acc += pa[i];
      host_sum = acc;
    });
  });
  if (lib_sum != host_sum) {
    std::fprintf(stderr, "sums differ: %g vs %g\n", lib_sum, host_sum);
    return 1;
  }

  // Broadcast addition into an existing output.
  mblas::Matrix out(mblas::Shape({kRows, kCols}), mblas::kFloat);
  const double lib_add = Best([&] { return Seconds([&] { mblas::Add(a, row, out); }); });
  std::vector<float> host_out(kCount);
  const double host_add = Best([&] {
    return Seconds([&] {
      float* po = host_out.data();
      for (long r = 0; r < kRows; ++r) {
        for (long c = 0; c < kCols; ++c) po[r * kCols + c] = pa[r * kCols + c] + prow[c];
      }
    });
  });
  const float* po = out.data<float>();
  for (long i : {0L, 12345L, kCount - 1}) {
    if (po[i] != host_out[i]) {
      std::fprintf(stderr, "wrong sum at %ld: %g vs %g\n", i, po[i], host_out[i]);
      return 1;
    }
  }

  std::printf("mblas on %ld floats (best of %d)\n", kCount, kRepeats);
  Report("Sum of all elements (one read stream)", bytes, lib_reduce, host_reduce);
  Report("Add [4096, 4096] + [4096] (one read, one write stream)", 2 * bytes, lib_add, host_add);
  return 0;
}
