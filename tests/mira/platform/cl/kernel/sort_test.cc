/*
 * Checks BitonicSort along one axis against a stable sort on the host. Run uploads the keys,
 * supplies scratch tensors whose sorted axis is padded to a power of two, submits the sort and
 * downloads values and positions; Reference computes the same pair with std::stable_sort. Keys
 * supplies repeatable input that the tested types hold exactly. The tests vary length, layout,
 * order, type and local memory, and also cover NaN, ties, the form without indices and refused
 * operands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/platform_layer.h"

namespace mira::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Indices are positions along the sorted line, not flat offsets into the tensor. They are kept as
// doubles because that is how DownloadAs returns them.
struct Sorted {
  std::vector<double> values;
  std::vector<double> indices;
};

class BitonicSortTest : public KernelTest {
 protected:
  // The smallest power of two that is at least n and never below 2: 1 gives 2, 5 gives 8, 2048
  // stays 2048 and 2049 gives 4096.
  static long Scratch2(long n) {
    long size = 2;
    while (size < n) size <<= 1;
    return size;
  }

  static Sorted Run(DataType type, const std::vector<long>& dims, int dim, bool descending,
                    const std::vector<double>& x, const Queue& q = queue()) {
    // The resolved axis only sizes the scratch shapes. The option gets dim as passed, so a
    // negative axis reaches the kernel and is tested there.
    const int d = dim < 0 ? dim + static_cast<int>(dims.size()) : dim;
    std::vector<long> temp_dims = dims;
    temp_dims[d] = Scratch2(dims[d]);
    const size_t n = Numel(dims);
    Buffer input = UploadAs(type, x);
    Buffer temp = KernelTest::Scratch(type, Numel(temp_dims));
    Buffer temp_indices = KernelTest::Scratch(DataType::kInt64, Numel(temp_dims));
    Buffer values = KernelTest::Scratch(type, n);
    Buffer indices = KernelTest::Scratch(DataType::kInt64, n);
    q.Submit<BitonicSort>(BitonicSortOption(dim, descending), TensorOption(Shape(dims), type),
                          input, TensorOption(Shape(temp_dims), type), temp,
                          TensorOption(Shape(temp_dims), DataType::kInt64), temp_indices,
                          TensorOption(Shape(dims), type), values,
                          TensorOption(Shape(dims), DataType::kInt64), indices);
    // DownloadAs is not told which queue ran the sort, so the work on q has to finish first.
    q.Wait();
    return {DownloadAs(type, values, n), DownloadAs(DataType::kInt64, indices, n)};
  }

  // Host reference: every line sorted stably, NaN after every number (before it when
  // descending), with the keys' positions.
  static Sorted Reference(const std::vector<long>& dims, int dim, bool descending,
                          const std::vector<double>& x) {
    // The dims are folded to (outer, extent, inner) around the axis, which must already be
    // non-negative here. For {2, 9, 5} and axis 1, outer is 2 and inner 5, so element 3 of line o
    // = 1, i = 2 is at (1 * 9 + 3) * 5 + 2 = 62.
    long outer = 1, inner = 1;
    for (int i = 0; i < dim; ++i) outer *= dims[i];
    for (size_t i = dim + 1; i < dims.size(); ++i) inner *= dims[i];
    const long extent = dims[dim];
    Sorted want{std::vector<double>(x.size()), std::vector<double>(x.size())};
    for (long o = 0; o < outer; ++o) {
      for (long i = 0; i < inner; ++i) {
        auto at = [&](long k) { return static_cast<size_t>((o * extent + k) * inner + i); };
        std::vector<long> order(extent);
        std::iota(order.begin(), order.end(), 0);
        // A plain u < v would not be a strict weak order once NaN appears, and std::stable_sort
        // requires one. Here NaNs are equal to each other and greater than every number, infinity
        // included.
        auto less = [&](long a, long b) {
          const double u = x[at(a)], v = x[at(b)];
          return std::isnan(u) ? false : (std::isnan(v) || u < v);
        };
        // Descending order swaps the arguments instead of reversing the result, so ties keep their
        // input order. Keys 0, 1, 2, 0 give positions 2, 1, 0, 3; a reversed ascending sort would
        // give 2, 1, 3, 0.
        std::stable_sort(order.begin(), order.end(),
                         [&](long a, long b) { return descending ? less(b, a) : less(a, b); });
        for (long k = 0; k < extent; ++k) {
          want.values[at(k)] = x[at(order[k])];
          want.indices[at(k)] = static_cast<double>(order[k]);
        }
      }
    }
    return want;
  }

  // Keys distinct within every line of up to `range` elements (a prime), held exactly by the
  // tested types when the range is small enough (2039 for half).
  static std::vector<double> Keys(size_t n, size_t range = 4099) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
      // 7919 is not a multiple of either prime range in use by default or for half, so consecutive
      // keys repeat only after range elements. The first two keys for 4099 are 3 - 2049 = -2046
      // and 3823 - 2049 = 1774. The subtraction is done in double because size_t would wrap below
      // zero.
      x[i] = static_cast<double>((i * 7919 + 3) % range) - static_cast<double>(range / 2);
    }
    return x;
  }
};

TEST_F(BitonicSortTest, SortsLinesInBothOrdersAndLayouts) {
  struct Case {
    std::vector<long> dims;
    int dim;
  };
  const Case cases[] = {{{1}, 0},       {{2}, 0},       {{3}, 0},         {{5, 37}, 1},
                        {{4, 6}, -1},   {{33, 3}, 0},   {{2, 9, 5}, 1},   {{3, 2048}, 1},
                        {{2, 2049}, 1}, {{2100, 2}, 0}, {{2, 2050, 3}, 1}};
  for (DataType type : {DataType::kFloat, DataType::kInt64, DataType::kHalf}) {
    for (const Case& c : cases) {
      const int d = c.dim < 0 ? c.dim + static_cast<int>(c.dims.size()) : c.dim;
      // Half holds the integers up to 2048 only.
      const size_t range = type == DataType::kHalf ? 2039 : 4099;
      // Only half is affected: its lines of 2048 and more are longer than the 2039 distinct keys
      // available.
      if (c.dims[d] > static_cast<long>(range)) continue;
      for (bool descending : {false, true}) {
        SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.dims) << " dim " << c.dim
                                          << (descending ? " descending" : " ascending"));
        const std::vector<double> x = Keys(Numel(c.dims), range);
        const Sorted got = Run(type, c.dims, c.dim, descending, x);
        const Sorted want = Reference(c.dims, d, descending, x);
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.indices, want.indices);
      }
    }
  }
}

TEST_F(BitonicSortTest, SplitsWhenTheLineDoesNotFitLocalMemory) {
  const std::vector<double> x = Keys(2 * 300);
  const Sorted want = Reference({2, 300}, 1, false, x);
  // The limit has to be in place before Run submits the sort. The line of 300 is padded to 512
  // elements.
  LocalMemoryLimit limit(4096);
  const Sorted got = Run(DataType::kFloat, {2, 300}, 1, false, x);
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.indices, want.indices);
}

// Lines of 1, of a prime, of powers of two ±1, in one pass and split into passes; then every
// other length of one power-of-two class builds nothing new (the length is not part of a
// program).
TEST_F(BitonicSortTest, LinesOfEveryLengthShareTheirPrograms) {
  for (bool split : {false, true}) {
    // The optional lets one loop body serve both modes: the limit, if set, covers the sorts and
    // the build count below and ends with this iteration.
    std::optional<LocalMemoryLimit> limit;
    if (split) limit.emplace(4096);
    for (long n : {1L, 2L, 3L, 4L, 5L, 31L, 32L, 33L, 61L, 63L, 64L, 65L}) {
      for (bool descending : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << (split ? " split" : " one pass")
                                          << (descending ? " descending" : " ascending"));
        // With a range of 61, lines of 63, 64 and 65 contain repeated keys: positions 0 and 61 are
        // equal and must come out in that order, so these lengths test stability too.
        const std::vector<double> x = Keys(static_cast<size_t>(3 * n), 61);
        const Sorted got = Run(DataType::kFloat, {3, n}, 1, descending, x);
        const Sorted want = Reference({3, n}, 1, descending, x);
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.indices, want.indices);
      }
    }
    // Counted after lengths 33, 61, 63 and 64 have run, which all pad to 64 like the lengths 34 to
    // 63 below. Those use two lines instead of three, so a changed line count must not cause a
    // build either.
    const uint64_t before = cl::ProgramCache::singleton().builds();
    for (long n = 34; n < 64; ++n) {
      const std::vector<double> x = Keys(static_cast<size_t>(2 * n), 61);
      const Sorted got = Run(DataType::kFloat, {2, n}, 1, false, x);
      EXPECT_EQ(got.indices, Reference({2, n}, 1, false, x).indices) << "n " << n;
    }
    EXPECT_EQ(cl::ProgramCache::singleton().builds(), before) << (split ? "split" : "one pass");
  }
}

TEST_F(BitonicSortTest, EqualKeysNaNAndInfinitiesInEveryForm) {
  // Equal keys keep their order, in one pass and in many.
  for (long n : {4L, 8L, 3000L}) {
    for (bool descending : {false, true}) {
      std::vector<double> x(n);
      for (long i = 0; i < n; ++i) x[i] = static_cast<double>(i % 3);
      // Only the positions show whether ties were kept in order; the values would be the same
      // either way.
      EXPECT_EQ(Run(DataType::kFloat, {n}, 0, descending, x).indices,
                Reference({n}, 0, descending, x).indices);
    }
  }
  // NaN sorts last (first when descending); infinities and the padding never trade places with
  // it, on lines that are not a power of two.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (long n : {5L, 2051L}) {
    SCOPED_TRACE(n);
    std::vector<double> x = Keys(n);
    x[1] = kInf;
    x[2] = nan;
    x[3] = -kInf;
    x[n - 1] = nan;
    for (bool descending : {false, true}) {
      const Sorted got = Run(DataType::kFloat, {n}, 0, descending, x);
      const Sorted want = Reference({n}, 0, descending, x);
      // Values are not compared, since NaN differs from itself and equal results would fail. For n
      // = 5 the positions are 3, 0, 1, 2, 4 ascending and 2, 4, 1, 0, 3 descending, with both NaNs
      // in input order.
      EXPECT_EQ(got.indices, want.indices);
    }
  }
  // Values move in their own width: 64-bit integers and doubles beyond float's precision, half
  // beyond one work-group.
  const std::vector<double> wide = {1099511627777.0, 5, 1099511627776.0};
  // The two large keys are 2^40 + 1 and 2^40. Float's 24-bit significand would make them equal,
  // while double, which carries them on the host, holds both exactly.
  EXPECT_EQ(Run(DataType::kInt64, {3}, 0, false, wide).values,
            (std::vector<double>{5, 1099511627776.0, 1099511627777.0}));
  // In float all three keys would round to 1 and a stable sort would return 0, 1, 2 instead of 2,
  // 0, 1.
  const std::vector<double> close = {1 + 1e-12, 1, 1 + 2e-12};
  EXPECT_EQ(Run(DataType::kDouble, {3}, 0, true, close).indices, (std::vector<double>{2, 0, 1}));
  const std::vector<double> halves = Keys(8000, 2039);
  const Sorted half = Run(DataType::kHalf, {8000}, 0, false, halves);
  EXPECT_EQ(half.values, Reference({8000}, 0, false, halves).values);
}

// Without the index tensors, the sort takes just the input, one padded scratch tensor and the
// values. Lengths 7 and 3000 pad to 8 and 4096.
TEST_F(BitonicSortTest, ValuesOnlyForm) {
  for (long n : {7L, 3000L}) {
    SCOPED_TRACE(n);
    const std::vector<double> x = Keys(n);
    Buffer input = UploadAs(DataType::kFloat, x);
    Buffer temp = KernelTest::Scratch(DataType::kFloat, Scratch2(n));
    Buffer values = KernelTest::Scratch(DataType::kFloat, n);
    queue().Submit<BitonicSort>(BitonicSortOption(0, true),
                                TensorOption(Shape({n}), DataType::kFloat), input,
                                TensorOption(Shape({Scratch2(n)}), DataType::kFloat), temp,
                                TensorOption(Shape({n}), DataType::kFloat), values);
    queue().Wait();
    EXPECT_EQ(DownloadAs(DataType::kFloat, values, n), Reference({n}, 0, true, x).values);
  }
}

// The sorted axis has extent 5, for which Scratch2 gives 8. The first call passes a key scratch of
// extent 4 and the second an index scratch of extent 4. The third names axis 2 of a two-axis
// tensor and expects std::out_of_range, which sets it apart from the other refusals.
TEST_F(BitonicSortTest, RefusesScratchOfTheWrongExtent) {
  Buffer b = UploadAs(DataType::kFloat, std::vector<double>(16, 0));
  const TensorOption in(Shape({2, 5}), DataType::kFloat);
  const TensorOption temp8(Shape({2, 8}), DataType::kFloat);
  const TensorOption temp4(Shape({2, 4}), DataType::kFloat);
  const TensorOption idx8(Shape({2, 8}), DataType::kInt64);
  const TensorOption idx(Shape({2, 5}), DataType::kInt64);
  EXPECT_THROW(queue().Submit<BitonicSort>(BitonicSortOption(1, false), in, b, temp4, b, idx8, b,
                                           in, b, idx, b),
               std::runtime_error);
  EXPECT_THROW(
      queue().Submit<BitonicSort>(BitonicSortOption(1, false), in, b, temp8, b,
                                  TensorOption(Shape({2, 4}), DataType::kInt64), b, in, b, idx, b),
      std::runtime_error);
  EXPECT_THROW(queue().Submit<BitonicSort>(BitonicSortOption(2, false), in, b, temp8, b, idx8, b,
                                           in, b, idx, b),
               std::out_of_range);
}

}  // namespace
}  // namespace mira::testing
