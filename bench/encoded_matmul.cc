// A half-precision 1024 x 512 x 512 encoded matrix multiply ("EncodedMatMul", weights encoded
// once by EncodedMatMul::EncodeMatMulCoef) in GFLOP/s, against a naive triple loop on the host in
// float. Without the vendor's tensor core the product runs through the portable tensor-core layer:
// this shows what that costs. Device time is the kernel's own (profiling events), with the
// program already built; the result is checked against the host's on sampled elements.
//
//   MIRA_DEVICE_TYPE=all ./bench_encoded_matmul

#include <CL/cl_half.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "mira/kernel/tensorcore/encoded.h"
#include "mira/queue.h"
#include "mira/session.h"
#include "mira/tensor_option.h"

namespace {

constexpr long kM = 1024;
constexpr long kN = 512;
constexpr long kK = 512;
constexpr int kRepeats = 3;
// Each of the kM * kN results sums kK products, counted as one multiply and one add apiece: 2 *
// 1024 * 512 * 512 = 536,870,912 operations per run.
constexpr double kFlops = 2.0 * kM * kN * kK;

}  // namespace

int main() {
  mira::Session session = mira::bench::ProfilingSession();
  mira::Queue queue = session.MakeQueue();

  std::vector<float> a(kM * kK), w(kK * kN);
  // Inputs are multiples of 1/16 from -0.375 to 0.375 and weights multiples of 1/8 from -0.625 to
  // 0.625. Half precision holds all of them exactly, so the device and the float host loop
  // multiply the same numbers, and a difference in the results comes from the arithmetic alone.
  for (long i = 0; i < kM * kK; ++i) a[i] = static_cast<float>(i % 13) * 0.0625f - 0.375f;
  for (long i = 0; i < kK * kN; ++i) w[i] = static_cast<float>(i % 11) * 0.125f - 0.625f;
  std::vector<cl_half> a_half(a.size()), w_half(w.size()), y_half(kM * kN);
  for (size_t i = 0; i < a.size(); ++i) a_half[i] = cl_half_from_float(a[i], CL_HALF_RTE);
  for (size_t i = 0; i < w.size(); ++i) w_half[i] = cl_half_from_float(w[i], CL_HALF_RTE);

  const mira::DataType half = mira::DataType::kHalf;
  mira::EncodedMatMulOption option;
  // Encoding happens here, outside the timed lambda, so its cost is in neither reported time.
  auto coef = mira::EncodedMatMul::EncodeMatMulCoef(
      session, 0, mira::EncodeCoefMode::kDefault, option, kM, kN, kK, half, w_half.data(), nullptr);
  mira::Buffer da = session.MakeBuffer(mira::kReadWrite, kM * kK * 2, a_half.data());
  // The buffer takes its byte size from the encoder, not from kK * kN * 2, because the encoded
  // layout sets its own length. The offsets go in a second buffer of one 4-byte integer per slice.
  mira::Buffer dc = session.MakeBuffer(mira::kReadWrite, coef->size_, coef->coef_.data());
  const long slices = static_cast<long>(coef->offsets_.size());
  mira::Buffer doff = session.MakeBuffer(mira::kReadWrite, slices * 4, coef->offsets_.data());
  mira::Buffer dy = session.MakeBuffer(mira::kReadWrite, kM * kN * 2, y_half.data());
  const mira::TensorOption in_option(mira::Shape({kM, kK}), half);
  // The weight option keeps the logical [kK, kN] shape although dc holds encoded data.
  const mira::TensorOption w_option(mira::Shape({kK, kN}), half);
  const mira::TensorOption off_option(mira::Shape({slices}), mira::DataType::kInt32);
  const mira::TensorOption out_option(mira::Shape({kM, kN}), half);

  auto device_run = [&] {
    return mira::bench::KernelSeconds(
        queue, mira::EncodedMatMul::Create(queue.impl(), option, in_option, da, w_option, dc,
                                           off_option, doff, out_option, dy));
  };
  device_run();  // Builds the program.
  const double device = mira::bench::Best(device_run, kRepeats);
  queue.CopyDeviceToHost(y_half.data(), dy, kM * kN * 2);

  std::vector<float> host_y(kM * kN, 0.0f);
  const double host = mira::bench::Best(
      [&] {
        return mira::bench::Seconds([&] {
          // The loop accumulates with +=, so without this reset the second repeat would add to the
          // first one's product and the check below would fail. The fill is part of the host time.
          std::fill(host_y.begin(), host_y.end(), 0.0f);
          for (long i = 0; i < kM; ++i) {
            float* row = host_y.data() + i * kN;
            for (long k = 0; k < kK; ++k) {
              const float aik = a[i * kK + k];
              const float* wrow = w.data() + k * kN;
              for (long j = 0; j < kN; ++j) row[j] += aik * wrow[j];
            }
          }
        });
      },
      kRepeats);
  // The step visits 53 of the 524,288 elements. As it is not a multiple of kN, the column shifts
  // too: index 9973 is row 19, column 245.
  for (long i = 0; i < kM * kN; i += 9973) {
    const float got = cl_half_to_float(y_half[i]);
    // The bound is about 1e-3 absolute near zero and relative for large values. For a host value
    // of 100 it allows 0.101, while rounding to half there costs at most 0.03125.
    if (std::fabs(got - host_y[i]) > 1e-3f * (1.0f + std::fabs(host_y[i]))) {
      std::fprintf(stderr, "wrong product at %ld: %g vs %g\n", i, got, host_y[i]);
      return 1;
    }
  }

  const double device_gflops = kFlops / device * 1e-9;
  const double host_gflops = kFlops / host * 1e-9;
  std::printf("half encoded matmul %ld x %ld x %ld, tile M %ld, %ld slices (best of %d)\n", kM, kN,
              kK, static_cast<long>(option.tile_m_), slices, kRepeats);
  std::printf("  device kernel    %9.3f ms  %7.2f GFLOP/s\n", device * 1e3, device_gflops);
  std::printf("  host triple loop %9.3f ms  %7.2f GFLOP/s\n", host * 1e3, host_gflops);
  std::printf("  device / host loop   %.2fx\n", device_gflops / host_gflops);
  return 0;
}
