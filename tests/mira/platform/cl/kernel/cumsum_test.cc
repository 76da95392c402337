#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"

namespace mira::testing {
namespace {

class CumsumKernelTest : public KernelTest {};

// Prefix sums along `axis` of a dense tensor, in the accumulator's arithmetic (exact for the
// small values used here), cast to the output type.
std::vector<double> Reference(const std::vector<long>& dims, int axis, const std::vector<double>& x,
                              DataType out) {
  const size_t a = static_cast<size_t>(axis < 0 ? axis + static_cast<int>(dims.size()) : axis);
  size_t inner = 1;
  for (size_t d = a + 1; d < dims.size(); ++d) inner *= static_cast<size_t>(dims[d]);
  const size_t extent = static_cast<size_t>(dims[a]);
  std::vector<double> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t k = (i / inner) % extent;
    want[i] = x[i] + (k == 0 ? 0 : want[i - inner]);
  }
  for (double& w : want) w = CastTo(out, w);
  return want;
}

TEST_F(CumsumKernelTest, RowsBlocksAndGeneralLayouts) {
  struct Case {
    std::vector<long> dims;
    int axis;
    DataType in;
    DataType out;
  };
  // Rows of one block, one past it, a partial second block; general layouts with vector widths
  // 4 (with a leftover), 3, 2 and 1; an axis of extent 1; accumulators of every kind.
  const Case cases[] = {
      {{3, 128}, 1, DataType::kFloat, DataType::kFloat},
      {{2, 129}, -1, DataType::kFloat, DataType::kFloat},
      {{200}, 0, DataType::kInt32, DataType::kInt64},
      {{4, 6, 5}, 1, DataType::kFloat, DataType::kFloat},
      {{2, 4, 2, 3}, 1, DataType::kHalf, DataType::kFloat},
      {{7, 2}, 0, DataType::kInt8, DataType::kInt32},
      {{9, 1}, 0, DataType::kDouble, DataType::kDouble},
      {{3, 1, 4}, 1, DataType::kUInt8, DataType::kInt64},
      {{1, 300, 5}, 1, DataType::kInt64, DataType::kInt64},
      {{5, 70}, 1, DataType::kBool, DataType::kInt64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << Shape(c.dims) << " axis " << c.axis);
    const size_t n = Numel(c.dims);
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = c.in == DataType::kBool ? (i % 3 != 0) : static_cast<double>(i % 7) - 2;
      if (!TypeTraitsHelper::IsSigned(c.in)) x[i] = static_cast<double>(i % 5);
      x[i] = CastTo(c.in, x[i]);
    }
    const TensorOption in(Shape(c.dims), c.in);
    const TensorOption out(Shape(c.dims), c.out);
    Buffer input = UploadAs(c.in, x);
    Buffer output = Scratch(c.out, n);
    queue().Submit<Cumsum>(CumsumOption(c.axis), in, input, out, output);
    const std::vector<double> want = Reference(c.dims, c.axis, x, c.out);
    ExpectNearAs(c.out, DownloadAs(c.out, output, n), want, 0);
    // In place, on the input's own buffer, when the types agree.
    if (c.in == c.out) {
      queue().Submit<Cumsum>(CumsumOption(c.axis), in, input, in, input);
      ExpectNearAs(c.out, DownloadAs(c.out, input, n), want, 0);
    }
  }
}

// Without float64 on the device, float rows sum with Kahan's correction; with it, in double.
class WithoutFloat64 {
 public:
  WithoutFloat64() : saved_(ClSessionImpl()->fp64_supported_) {
    ClSessionImpl()->fp64_supported_ = false;
  }
  ~WithoutFloat64() { ClSessionImpl()->fp64_supported_ = saved_; }

 private:
  bool saved_;
};

// Long float rows and columns whose running sums grow far beyond their elements: the float
// results stay within a few units of the exact prefix sums (a plain float carry drifts by
// hundreds of units over 2^20 elements), with and without float64 on the device.
TEST_F(CumsumKernelTest, LongFloatSumsStayNearTheExactSums) {
  struct Case {
    std::vector<long> dims;
    int axis;
  };
  const Case cases[] = {{{1 << 20}, 0}, {{2, 300000}, 1}, {{200000, 3}, 0}};
  for (const bool fp64 : {true, false}) {
    std::optional<WithoutFloat64> without;
    if (!fp64) without.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "dims " << Shape(c.dims) << " fp64 " << fp64);
      const size_t n = Numel(c.dims);
      std::vector<double> x(n);
      uint32_t state = 12345;
      for (double& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(1.0 + (state >> 8) * 0x1p-24);
      }
      const TensorOption option(Shape(c.dims), DataType::kFloat);
      Buffer input = UploadAs(DataType::kFloat, x);
      Buffer output = Scratch(DataType::kFloat, n);
      queue().Submit<Cumsum>(CumsumOption(c.axis), option, input, option, output);
      // Exact sums in double (every partial sum here is below 2^22, so double holds it).
      std::vector<double> exact = Reference(c.dims, c.axis, x, DataType::kDouble);
      const std::vector<double> got = DownloadAs(DataType::kFloat, output, n);
      double worst = 0;
      for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::abs(got[i] - exact[i]) / UlpOf(DataType::kFloat, exact[i]));
      }
      EXPECT_LE(worst, 2.0);
    }
  }
}

TEST_F(CumsumKernelTest, EmptyAndZeroDimensionalInputs) {
  Buffer none;
  const TensorOption empty(Shape({3, 0}), DataType::kFloat);
  queue().Submit<Cumsum>(CumsumOption(0), empty, none, empty, none);
  Buffer x = UploadAs(DataType::kFloat, {2.5});
  Buffer y = Scratch(DataType::kFloat, 1);
  const TensorOption scalar(Shape(std::vector<long>{}), DataType::kFloat);
  queue().Submit<Cumsum>(CumsumOption(0), scalar, x, scalar, y);
  EXPECT_EQ(DownloadAs(DataType::kFloat, y, 1), std::vector<double>{2.5});
}

TEST_F(CumsumKernelTest, RefusesMismatchedOperands) {
  Buffer x = Scratch(DataType::kFloat, 6);
  const TensorOption in(Shape({2, 3}), DataType::kFloat);
  EXPECT_THROW(Cumsum::Create(queue().impl(), CumsumOption(2), in, x, in, x), std::out_of_range);
  EXPECT_THROW(Cumsum::Create(queue().impl(), CumsumOption(1), in, x,
                              TensorOption(Shape({2, 2}), DataType::kFloat), x),
               std::runtime_error);
  EXPECT_THROW(Cumsum::Create(queue().impl(), CumsumOption(1),
                              TensorOption(Shape({2, 30}), DataType::kFloat), x,
                              TensorOption(Shape({2, 30}), DataType::kFloat), x),
               std::runtime_error);
}

}  // namespace
}  // namespace mira::testing
