/*
 * Checks the top-k kernel, which picks the k largest or smallest elements of each line along an
 * axis and returns their values and their positions in the line. Run submits the kernel and
 * downloads both outputs, Reference sorts each line on the host, and Keys makes inputs without
 * ties so that the order is unique. Separate tests cover ties, NaN, infinities, empty selections
 * and refused requests. GroupKernels and LocalMemoryLimit objects act on the kernels submitted
 * while they are in scope, so where they are declared matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"

namespace mira::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Two parallel arrays: indices[i] is the position along the axis, not in the whole tensor, of
// values[i].
struct Selected {
  std::vector<double> values;
  std::vector<double> indices;
};

class TopKTest : public KernelTest {
 protected:
  static std::vector<long> OutDims(std::vector<long> dims, int axis, long k) {
    if (dims.empty()) return dims;
    // A negative axis counts from the end. The sum is unsigned and wraps to the right index: -1
    // with two dimensions gives 1, so {4, 6} with k = 2 becomes {4, 2}.
    dims[axis < 0 ? axis + dims.size() : axis] = k;
    return dims;
  }

  static Selected Run(DataType type, const std::vector<long>& dims, int axis, long k, bool largest,
                      const std::vector<double>& x, bool sorted = true) {
    const std::vector<long> out_dims = OutDims(dims, axis, k);
    // At least one element is allocated so that an empty selection still has real buffers. The
    // downloads use the true count.
    const size_t n = std::max<size_t>(Numel(out_dims), 1);
    Buffer input = UploadAs(type, x);
    Buffer values = Scratch(type, n);
    Buffer indices = Scratch(DataType::kInt64, n);
    queue().Submit<TopK>(TopKOption(axis, k, largest, sorted), TensorOption(Shape(dims), type),
                         input, TensorOption(Shape(out_dims), type), values,
                         TensorOption(Shape(out_dims), DataType::kInt64), indices);
    queue().Wait();
    return {DownloadAs(type, values, Numel(out_dims)),
            DownloadAs(DataType::kInt64, indices, Numel(out_dims))};
  }

  // Host reference: every line ordered by value (largest or smallest first, NaN the largest),
  // equal values by position.
  static Selected Reference(const std::vector<long>& dims, int axis, long k, bool largest,
                            const std::vector<double>& x) {
    // Splits the shape around the axis, which must not be negative here: {2, 9, 5} with axis 1 has
    // outer 2, extent 9 and inner 5.
    long outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= dims[i];
    for (size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
    const long extent = dims[axis];
    Selected want{std::vector<double>(outer * k * inner), std::vector<double>(outer * k * inner)};
    for (long o = 0; o < outer; ++o) {
      for (long i = 0; i < inner; ++i) {
        // Position of element j of the current line in the flat input: with outer 2, extent 9 and
        // inner 5, o = 1, j = 2 and i = 3 give (9 + 2) * 5 + 3 = 58.
        auto at = [&](long j) { return static_cast<size_t>((o * extent + j) * inner + i); };
        std::vector<long> order(extent);
        std::iota(order.begin(), order.end(), 0);
        // a before b in ascending order, NaN last.
        auto less = [&](long a, long b) {
          const double u = x[at(a)], v = x[at(b)];
          // Two NaNs compare as equal, since the first test returns false whichever side is asked.
          // The sort needs such a consistent order, which a plain u < v doesn't give once NaN is
          // present.
          return std::isnan(u) ? false : (std::isnan(v) || u < v);
        };
        // For the largest first, the arguments are swapped instead of reversing the sorted line.
        // The sort is stable, so equal values keep the earlier position first in both directions.
        std::stable_sort(order.begin(), order.end(),
                         [&](long a, long b) { return largest ? less(b, a) : less(a, b); });
        for (long j = 0; j < k; ++j) {
          // The output line is k long, so k replaces extent in the stride.
          const size_t out = static_cast<size_t>((o * k + j) * inner + i);
          want.values[out] = x[at(order[j])];
          want.indices[out] = static_cast<double>(order[j]);
        }
      }
    }
    return want;
  }

  // Values distinct within every line of up to `range` elements (a prime).
  static std::vector<double> Keys(size_t n, size_t range = 4099) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
      // The multiplier is no multiple of the prime range, so a value can't come back before
      // `range` steps. With the default range, i = 0 gives 3 - 2049 = -2046 and i = 1 gives 3823 -
      // 2049 = 1774.
      x[i] = static_cast<double>((i * 7919 + 3) % range) - static_cast<double>(range / 2);
    }
    return x;
  }
};

TEST_F(TopKTest, SelectsAlongEveryLayoutAndLineLength) {
  struct Case {
    std::vector<long> dims;
    int axis;
    long k;
  };
  // Lines of 1, 2^n, 1024 (the last whole line), and longer lines that stream in chunks, with
  // and without a partial last chunk; the axis last, first and in the middle.
  const Case cases[] = {{{1}, 0, 1},           {{5, 37}, 1, 5},      {{33, 3}, 0, 3},
                        {{2, 9, 5}, 1, 9},     {{4, 6}, -1, 2},      {{3, 1024}, 1, 100},
                        {{2, 1025}, 1, 512},   {{2, 1500}, -1, 37},  {{1500, 2}, 0, 3},
                        {{2, 3000, 3}, 1, 20}, {{2, 2048, 2}, 1, 1}, {{3, 200}, 1, 64},
                        {{2, 65, 3}, 1, 65}};
  // In the device's own kernels (on a CPU device, a scan per line for k up to 64) and in the
  // work-group networks of other devices.
  for (bool group_kernels : {false, true}) {
    // Lives for one pass of the outer loop: the second pass holds it through all types and cases,
    // and it is destroyed at the end of that pass.
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (DataType type : {DataType::kFloat, DataType::kInt64, DataType::kHalf}) {
      // For half the keys span -1019 to 1019, integers that half stores exactly. The larger range
      // would reach 2049, which rounds to 2048 and makes a tie.
      const size_t range = type == DataType::kHalf ? 2039 : 4099;
      for (const Case& c : cases) {
        const int d = c.axis < 0 ? c.axis + static_cast<int>(c.dims.size()) : c.axis;
        // A line longer than the range would repeat keys. This drops the lines of 2048 and 3000
        // elements for half.
        if (c.dims[d] > static_cast<long>(range)) continue;
        for (bool largest : {true, false}) {
          SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.dims) << " axis " << c.axis
                                            << " k " << c.k << (largest ? " largest" : " smallest")
                                            << (group_kernels ? " group kernels" : ""));
          const std::vector<double> x = Keys(Numel(c.dims), range);
          // The kernel gets the axis as written, negative or not, while Reference needs the
          // normalized d.
          const Selected got = Run(type, c.dims, c.axis, c.k, largest, x);
          const Selected want = Reference(c.dims, d, c.k, largest, x);
          EXPECT_EQ(got.values, want.values);
          EXPECT_EQ(got.indices, want.indices);
        }
      }
    }
  }
}

TEST_F(TopKTest, EqualValuesNaNAndUnsortedRequest) {
  // Equal values: the earlier position first, in whole and in streamed lines.
  for (bool largest : {true, false}) {
    EXPECT_EQ(Run(DataType::kFloat, {3}, 0, 3, largest, {1, 1, 1}).indices,
              (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(Run(DataType::kFloat, {1100}, 0, 3, largest, std::vector<double>(1100, 4)).indices,
              (std::vector<double>{0, 1, 2}));
  }
  // NaN is the largest value: first when largest, never chosen ahead of a number when smallest.
  for (long n : {5L, 1500L}) {
    // With NaN at both ends of five elements, three numbers remain, just enough for the smallest
    // three. The largest three must be positions 0 and 4, then the greatest number.
    std::vector<double> x = Keys(n);
    x[0] = std::numeric_limits<double>::quiet_NaN();
    x[n - 1] = x[0];
    for (bool largest : {true, false}) {
      SCOPED_TRACE(::testing::Message() << n << (largest ? " largest" : " smallest"));
      const Selected got = Run(DataType::kFloat, {n}, 0, 3, largest, x);
      const Selected want = Reference({n}, 0, 3, largest, x);
      // Only the positions are compared, because NaN is unequal to itself and would fail an
      // equality check on the values.
      EXPECT_EQ(got.indices, want.indices);
    }
  }
  // 64-bit values move exactly, beyond float's 24 bits.
  const Selected wide =
      Run(DataType::kInt64, {3}, 0, 2, true, {1099511627777.0, 1099511627776.0, 5});
  EXPECT_EQ(wide.values, (std::vector<double>{1099511627777.0, 1099511627776.0}));
  // An unsorted request gives the sorted result.
  const std::vector<double> x = Keys(40);
  const Selected a = Run(DataType::kFloat, {40}, 0, 7, true, x, false);
  const Selected b = Run(DataType::kFloat, {40}, 0, 7, true, x, true);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.indices, b.indices);
}

TEST_F(TopKTest, InfinitiesNeverLetThePaddingIn) {
  for (long n : {5L, 1500L}) {
    SCOPED_TRACE(n);
    std::vector<double> x = Keys(n);
    x[1] = -kInf;
    x[3] = -kInf;
    x[4] = kInf;
    for (bool largest : {true, false}) {
      // Both lengths give k = 5, so the short line is returned whole and its infinities must come
      // back at their own positions 1, 3 and 4. Padding that ties with an infinity would show up
      // as a wrong index.
      const long k = std::min(n, 5L);
      const Selected got = Run(DataType::kFloat, {n}, 0, k, largest, x);
      const Selected want = Reference({n}, 0, k, largest, x);
      EXPECT_EQ(got.values, want.values);
      EXPECT_EQ(got.indices, want.indices);
    }
  }
}

TEST_F(TopKTest, NothingToSelectWritesNothing) {
  Buffer input = UploadAs(DataType::kFloat, Keys(6));
  Buffer values = Scratch(DataType::kFloat, 1);
  Buffer indices = Scratch(DataType::kInt64, 1);
  // Here k is 0 on a full input. The next submission has an axis of extent 0 instead.
  queue().Submit<TopK>(TopKOption(1, 0, true, true), TensorOption(Shape({2, 3}), DataType::kFloat),
                       input, TensorOption(Shape({2, 0}), DataType::kFloat), values,
                       TensorOption(Shape({2, 0}), DataType::kInt64), indices);
  queue().Submit<TopK>(TopKOption(0, 0, true, true), TensorOption(Shape({0, 3}), DataType::kFloat),
                       input, TensorOption(Shape({0, 3}), DataType::kFloat), values,
                       TensorOption(Shape({0, 3}), DataType::kInt64), indices);
  queue().Wait();
  // The four bytes of the single float still hold the scratch fill, so nothing was written there.
  EXPECT_EQ(Download<uint8_t>(values, 4), std::vector<uint8_t>(4, 0xab));
}

TEST_F(TopKTest, RefusesWhatItCannotSelect) {
  // 2050 floats are 8200 bytes, enough for each shape submitted below as input, values or int64
  // indices, so no refusal comes from a short buffer.
  Buffer b = UploadAs(DataType::kFloat, std::vector<double>(2 * 1025, 0));
  auto submit = [&](std::vector<long> dims, int axis, long k, std::vector<long> out) {
    // The shapes are captured by value because the returned closure runs after submit's parameters
    // are gone. The buffer outlives it and is held by reference.
    return [&b, dims, axis, k, out] {
      queue().Submit<TopK>(TopKOption(axis, k, true, true),
                           TensorOption(Shape(dims), DataType::kFloat), b,
                           TensorOption(Shape(out), DataType::kFloat), b,
                           TensorOption(Shape(out), DataType::kInt64), b);
    };
  };
  // Each number is one past its limit. 1025 elements with k = 512 are accepted in the layout test.
  ExpectRuntimeErrorWith(submit({1025}, 0, 513, {513}),
                         "TopK mode can't support if axis_size > 1024 and k > 512");
  ExpectRuntimeErrorWith(submit({2, 5}, 1, 6, {2, 6}), "can't be greater than axis_size");
  // The output has 3 along the axis while k is 2.
  ExpectRuntimeErrorWith(submit({2, 5}, 1, 2, {2, 3}), "shape should be");
  EXPECT_THROW(submit({2, 5}, 2, 1, {2, 1})(), std::out_of_range);
  {
    // The networks need local memory; a CPU device's scan for a small k does not.
    LocalMemoryLimit limit(4096);
    // Under the memory limit the scan still works: the largest two of 1, 5, 3, 2, 4 are at 1 and
    // 4, those of 9, 8, 7, 6, 0 at 0 and 1.
    if (ClSessionImpl()->cpu_device_) {
      EXPECT_EQ(Run(DataType::kFloat, {2, 5}, 1, 2, true, {1, 5, 3, 2, 4, 9, 8, 7, 6, 0}).indices,
                (std::vector<double>{1, 4, 0, 1}));
    }
    // Declared after the scan check, so that the check above runs in the device's own kernels.
    // From here the small k needs the networks, and with them more local memory than the limit
    // leaves.
    GroupKernels groups;
    ExpectRuntimeErrorWith(submit({2, 5}, 1, 2, {2, 2}), "bytes of local memory");
  }
  // A device with bfloat16 has no reason to refuse this type, so the check is left out there.
  if (!ClSessionImpl()->bf16_supported_) {
    ExpectRuntimeErrorWith(
        [&] {
          queue().Submit<TopK>(TopKOption(0, 1, true, true),
                               TensorOption(Shape({3}), DataType::kBFloat), b,
                               TensorOption(Shape({1}), DataType::kBFloat), b,
                               TensorOption(Shape({1}), DataType::kInt64), b);
        },
        "bfloat16");
  }
}

}  // namespace
}  // namespace mira::testing
