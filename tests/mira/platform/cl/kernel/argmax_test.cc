/*
 * Checks the device's argmax and argmin against a host loop over shapes, axes and element types. A
 * test builds its input as doubles, `Run` uploads it, submits one of the two kernels and downloads
 * the 64-bit positions as doubles, and `Reference` finds the expected positions in the same input.
 * The generators spread the values so that a single answer is right, while a separate test plants
 * ties and NaN to pin which position wins. The last test covers refusals and the empty output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Host reference, the framework's rule: the position of the first NaN, else of the first extreme
// value.
std::vector<double> Reference(bool max, const std::vector<long>& dims, int axis,
                              const std::vector<double>& x) {
  // Views the tensor as [outer, extent, inner] around the axis, which must be non-negative here:
  // {2, 4, 2, 3} with axis 1 gives 2, 4 and 6, so neighbours along the axis lie 6 elements apart.
  // Walking outer before inner yields the results in the order of an output that keeps the axis
  // with length 1.
  long outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= dims[d];
  for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
  const long extent = dims[axis];
  std::vector<double> want;
  for (long o = 0; o < outer; ++o) {
    for (long i = 0; i < inner; ++i) {
      long best = 0;
      for (long y = 1; y < extent; ++y) {
        const double a = x[(o * extent + best) * inner + i];
        const double b = x[(o * extent + y) * inner + i];
        // A NaN that became the best ends the scan, so a later one cannot replace it: {1, NaN, 3}
        // takes position 1 at y = 1 and stops at y = 2. The strict comparisons below keep the
        // earlier of two equal values.
        if (std::isnan(a)) break;
        if (std::isnan(b) || (max ? b > a : b < a)) best = y;
      }
      want.push_back(static_cast<double>(best));
    }
  }
  return want;
}

// Hides the choice between the two kernels and the round trip to the device, so that a test
// compares plain vectors.
class ArgExtremumTest : public KernelTest {
 protected:
  static std::vector<double> Run(bool max, DataType type, const std::vector<long>& dims, int axis,
                                 const std::vector<double>& x) {
    std::vector<long> out_dims = dims;
    // The axis is normalised for the output shape alone, where -1 with two dimensions means 1. The
    // kernel receives it as given, so negative axes exercise its own handling.
    out_dims[axis < 0 ? axis + dims.size() : axis] = 1;
    const size_t n = Numel(out_dims);
    Buffer input = UploadAs(type, x);
    Buffer output = Scratch(DataType::kInt64, n);
    const TensorOption in(Shape(dims), type);
    const TensorOption out(Shape(out_dims), DataType::kInt64);
    if (max) {
      queue().Submit<ArgMax>(ArgMaxOption(axis), in, input, out, output);
    } else {
      queue().Submit<ArgMin>(ArgMinOption(axis), in, input, out, output);
    }
    queue().Wait();
    return DownloadAs(DataType::kInt64, output, n);
  }

  // Distinct values (a shuffled ramp), so that every layout has one right answer.
  static std::vector<double> Distinct(DataType type, size_t n) {
    std::vector<double> x(n);
    // 7919 is odd and the ranges are powers of two, so `range` consecutive elements differ and
    // longer inputs repeat with that period. Half gets 2048 values, integers that it represents
    // exactly. Its elements 0 and 1 are 13 and 7932 % 2048 = 1788, or -1011 and 764 once a signed
    // type's shift is taken off.
    const size_t range = type == DataType::kHalf ? 2048 : (type == DataType::kInt8 ? 256 : 1 << 20);
    for (size_t i = 0; i < n; ++i) {
      x[i] = static_cast<double>((i * 7919 + 13) % range);
      if (TypeTraitsHelper::IsSigned(type)) x[i] -= static_cast<double>(range / 2);
    }
    return x;
  }
};

TEST_F(ArgExtremumTest, MatchesHostAcrossLayoutsAndTypes) {
  struct Case {
    std::vector<long> dims;
    int axis;
  };
  const Case cases[] = {
      {{7}, 0},       {{3, 1}, 1},    {{4, 2}, 1},     {{4, 3}, -1},  {{5, 4}, 1},
      {{3, 5}, 1},    {{2, 1000}, 1}, {{2, 4099}, -1}, {{6, 3}, 0},   {{2, 4, 2, 3}, 1},
      {{3, 5, 6}, 1}, {{4, 5, 7}, 0}, {{1, 9, 1}, 1},  {{300, 5}, 0},
      // Columns of a prime, and about 64 and 128 vectors (the device's group sizes ±1).
      {{3, 61}, 0},   {{2, 255}, 0},  {{2, 257}, 0},   {{2, 3, 511}, 1}, {{3, 2, 513}, 1},
  };
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kInt64, DataType::kInt32,
                        DataType::kUInt8, DataType::kInt8, DataType::kDouble}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.dims) << " axis " << c.axis);
      if (type == DataType::kUInt8 || type == DataType::kInt8) {
        // A byte has 256 values, so a longer axis must contain ties. This skips the axes of 300,
        // 1000 and 4099 elements.
        if (c.dims[c.axis < 0 ? c.axis + c.dims.size() : c.axis] > 256) continue;
      }
      std::vector<double> x = Distinct(type, Numel(c.dims));
      if (type == DataType::kUInt8 || type == DataType::kInt8) {
        // Distinct along any axis of at most 256 elements: a permutation of the flat index.
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 101) % 251);
        if (type == DataType::kInt8) {
          // The values run from 0 to 250, so subtracting 125 gives -125 to 125, inside the range
          // of int8.
          for (double& v : x) v -= 125;
        }
      }
      const int axis = c.axis < 0 ? c.axis + static_cast<int>(c.dims.size()) : c.axis;
      // `Run` gets the axis as the case spells it, `Reference` the normalised one that its loops
      // need.
      EXPECT_EQ(Run(true, type, c.dims, c.axis, x), Reference(true, c.dims, axis, x));
      EXPECT_EQ(Run(false, type, c.dims, c.axis, x), Reference(false, c.dims, axis, x));
    }
  }
}

TEST_F(ArgExtremumTest, TiesTakeTheFirstPositionAndNaNWins) {
  const DataType f = DataType::kFloat;
  // Equal elements in rows of every vector width and beyond one work-group, and in columns.
  for (long n : {2L, 3L, 4L, 5L, 255L, 256L, 257L, 1000L}) {
    SCOPED_TRACE(n);
    for (bool max : {true, false}) {
      EXPECT_EQ(Run(max, f, {n}, 0, std::vector<double>(n, 2.5)), std::vector<double>{0});
      EXPECT_EQ(Run(max, f, {n, 3}, 0, std::vector<double>(3 * n, 2.5)),
                (std::vector<double>{0, 0, 0}));
    }
  }
  // Repeated extrema and NaN in every position, by layout.
  for (long n : {3L, 7L, 300L}) {
    for (long at : {0L, n / 2, n - 1}) {
      SCOPED_TRACE(::testing::Message() << n << " NaN at " << at);
      std::vector<double> x(n);
      // The ramp 0 1 2 3 0 1 2 ... repeats its extremes: without NaN and with n = 7, the minimum
      // at 0 has to win over the one at 4.
      for (long i = 0; i < n; ++i) x[i] = static_cast<double>(i % 4);
      x[at] = kNaN;
      for (bool max : {true, false}) {
        EXPECT_EQ(Run(max, f, {n}, 0, x), Reference(max, {n}, 0, x));
        EXPECT_EQ(Run(max, f, {n, 1}, 0, x), Reference(max, {n, 1}, 0, x));
        // Puts the ramp's own value back to run the same data without NaN. The NaN is planted
        // again afterwards because the other kernel still needs it.
        x[at] = static_cast<double>(at % 4);
        EXPECT_EQ(Run(max, f, {n}, 0, x), Reference(max, {n}, 0, x));
        x[at] = kNaN;
      }
    }
  }
  // Doubles and 64-bit integers compare exactly, beyond single precision.
  EXPECT_EQ(Run(true, DataType::kDouble, {2, 1}, 0, {1.0, 1.0 + 1e-12}), std::vector<double>{1});
  EXPECT_EQ(
      Run(false, DataType::kInt64, {3}, 0, {9007199254740993.0 - 1, 9007199254740000.0, 5e15}),
      std::vector<double>{2});
}

TEST_F(ArgExtremumTest, RefusesWhatTheDeviceCannotRun) {
  Buffer input = UploadAs(DataType::kFloat, {1, 2, 3});
  Buffer output = Scratch(DataType::kInt64, 1);
  // An output of the wrong count, and an axis outside the rank.
  EXPECT_THROW(queue().Submit<ArgMax>(ArgMaxOption(0), TensorOption(Shape({3}), DataType::kFloat),
                                      input, TensorOption(Shape({2}), DataType::kInt64), output),
               std::runtime_error);
  // A one-dimensional tensor has no axis 1. std::out_of_range does not derive from
  // std::runtime_error, so the exception type tells this check from the one above.
  EXPECT_THROW(queue().Submit<ArgMin>(ArgMinOption(1), TensorOption(Shape({3}), DataType::kFloat),
                                      input, TensorOption(Shape({1}), DataType::kInt64), output),
               std::out_of_range);
  // Devices that support bfloat16 have no reason to refuse it, so the expectation depends on the
  // session.
  if (!session_impl()->bf16_supported_) {
    EXPECT_THROW(
        queue().Submit<ArgMax>(ArgMaxOption(0), TensorOption(Shape({3}), DataType::kBFloat), input,
                               TensorOption(Shape({1}), DataType::kInt64), output),
        std::runtime_error);
  }
  // An empty axis has no position to give; an empty output is a no-op.
  EXPECT_THROW(
      queue().Submit<ArgMax>(ArgMaxOption(1), TensorOption(Shape({1, 0}), DataType::kFloat), input,
                             TensorOption(Shape({1, 1}), DataType::kInt64), output),
      std::runtime_error);
  // The axis has three elements but the other dimension is zero, so there are no positions to
  // write. Submitting and waiting must pass without an exception.
  queue().Submit<ArgMax>(ArgMaxOption(1), TensorOption(Shape({0, 3}), DataType::kFloat), input,
                         TensorOption(Shape({0, 1}), DataType::kInt64), output);
  queue().Wait();
}

}  // namespace
}  // namespace mira::testing
