/*
 * Checks two kernels against host results: one takes the maximum or minimum along a dimension with
 * its position, the other the lower median with its position. Each fixture's Run derives the
 * output shape, submits the kernel, waits and returns the downloads as doubles. The tests compare
 * these with a host computation, with results written out by hand or, under a local memory limit,
 * with an unlimited run made first. Generated inputs hold no equal values within a line, so each
 * expected position is unique; ties and NaN have their own cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"

namespace mira::testing {
namespace {

struct Reduced {
  std::vector<double> values;
  std::vector<double> indices;
};

class ReduceWithIndicesTest : public KernelTest {
 protected:
  static Reduced Run(ReduceWithIndicesOption::Type op, DataType type, const std::vector<long>& dims,
                     int dim, const std::vector<double>& x) {
    // The kernel receives dim as given, so its own handling of negative dimensions is tested; only
    // the output shape uses d. With dims {5, 7} and dim -1, d is 1, out_dims is {5, 1} and n is 5.
    const int d = dim < 0 ? dim + static_cast<int>(dims.size()) : dim;
    std::vector<long> out_dims = dims;
    out_dims[d] = 1;
    const size_t n = Numel(out_dims);
    Buffer input = UploadAs(type, x);
    Buffer values = Scratch(type, n);
    Buffer indices = Scratch(DataType::kInt64, n);
    queue().Submit<ReduceWithIndices>(ReduceWithIndicesOption(op, dim),
                                      TensorOption(Shape(dims), type), input,
                                      TensorOption(Shape(out_dims), type), values,
                                      TensorOption(Shape(out_dims), DataType::kInt64), indices);
    queue().Wait();
    return {DownloadAs(type, values, n), DownloadAs(DataType::kInt64, indices, n)};
  }

  // Host reference for lines without ties: the extreme value and its position.
  static Reduced Reference(bool max, const std::vector<long>& dims, int d,
                           const std::vector<double>& x) {
    // The tensor is seen as [outer, dims[d], inner], so element j of line (o, i) lies at (o *
    // dims[d] + j) * inner + i. For dims {2, 9, 6} and d 1, element 2 of line (1, 3) is x[(9 + 2)
    // * 6 + 3] = x[69].
    long outer = 1, inner = 1;
    for (int i = 0; i < d; ++i) outer *= dims[i];
    for (size_t i = d + 1; i < dims.size(); ++i) inner *= dims[i];
    Reduced want{std::vector<double>(outer * inner), std::vector<double>(outer * inner)};
    for (long o = 0; o < outer; ++o) {
      for (long i = 0; i < inner; ++i) {
        long best = 0;
        for (long j = 1; j < dims[d]; ++j) {
          const double v = x[(o * dims[d] + j) * inner + i];
          const double b = x[(o * dims[d] + best) * inner + i];
          // The strict comparison keeps the earlier of two equal values. It is false for a NaN on
          // either side, so a NaN after position 0 is never picked; tests with NaN spell out their
          // results instead.
          if (max ? v > b : v < b) best = j;
        }
        want.values[o * inner + i] = x[(o * dims[d] + best) * inner + i];
        want.indices[o * inner + i] = static_cast<double>(best);
      }
    }
    return want;
  }

  // Values distinct within every line (a prime range), exact in every tested type.
  static std::vector<double> Keys(size_t n, double scale = 1) {
    std::vector<double> x(n);
    // Index 0 gives -1016 and index 1 gives 786, before scaling. Values repeat only where indices
    // differ by a multiple of 2039, which cannot happen within a line while its length and its
    // inner extent both stay below 2039. A new case has to keep to that.
    for (size_t i = 0; i < n; ++i)
      x[i] = (static_cast<double>((i * 7919 + 3) % 2039) - 1019) * scale;
    return x;
  }
};

TEST_F(ReduceWithIndicesTest, MatchesTheHostAcrossLayoutsWidthsAndTypes) {
  struct Case {
    std::vector<long> dims;
    int dim;
  };
  // Rows of 1 to 5 elements (every vector width, with and without leftover), long rows, the
  // first, a middle (inner 6: overlapping vectors) and a negative last dimension.
  // Columns of a prime, and about 64 and 128 vectors (the device's group sizes ±1).
  const Case cases[] = {{{3, 1}, 1},    {{4, 2}, 1},    {{4, 3}, 1},     {{4, 4}, 1},
                        {{3, 5}, 1},    {{2, 1000}, 1}, {{7, 5}, 0},     {{2, 9, 6}, 1},
                        {{3, 4, 3}, 1}, {{5, 7}, -1},   {{6}, 0},        {{2, 3, 1, 2}, 2},
                        {{3, 61}, 0},   {{2, 255}, 0},  {{2, 257}, 0},   {{2, 3, 511}, 1},
                        {{3, 2, 513}, 1}};
  // 64-bit integers beyond single precision must compare exactly.
  const struct {
    DataType type;
    // Multiplier for Keys. At 1e12 the largest key is 1.019e15, below 2^53, so the host's doubles
    // still hold it exactly. The 0 for kUInt8 has no effect, as that type gets its own values
    // below.
    double scale;
  } types[] = {{DataType::kFloat, 0.25}, {DataType::kHalf, 1},      {DataType::kInt64, 1e12},
               {DataType::kInt32, 1},    {DataType::kDouble, 1e-3}, {DataType::kUInt8, 0}};
  for (const auto& t : types) {
    for (const Case& c : cases) {
      for (auto op : {ReduceWithIndicesOption::kMax, ReduceWithIndicesOption::kMin}) {
        SCOPED_TRACE(::testing::Message()
                     << t.type << " " << Shape(c.dims) << " dim " << c.dim << " op " << op);
        const int d = c.dim < 0 ? c.dim + static_cast<int>(c.dims.size()) : c.dim;
        std::vector<double> x = Keys(Numel(c.dims), t.scale);
        if (t.type == DataType::kUInt8) {
          // The formula below yields 0 to 250 without a repeat for up to 251 elements, which fits
          // a byte. Larger shapes, such as {2, 255} with 510 elements, are skipped for this type.
          if (Numel(c.dims) > 251) continue;  // Distinct values only.
          for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 37 + 11) % 251);
        }
        const Reduced got = Run(op, t.type, c.dims, c.dim, x);
        const Reduced want = Reference(op == ReduceWithIndicesOption::kMax, c.dims, d, x);
        // Exact equality suits the floating types too, because a result is one of the input values
        // and not a computed one.
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.indices, want.indices);
      }
    }
  }
}

// In the first case column 0 is 1, 3, 3, 0, so the maximum 3 is reported at position 1; column 1
// is 5, 5, 2, 5, so 5 is reported at position 0.
TEST_F(ReduceWithIndicesTest, TiesTakeTheFirstPositionAndNaNWins) {
  using O = ReduceWithIndicesOption;
  // The first of equal extremes, along a general layout and along rows of every width.
  EXPECT_EQ(Run(O::kMax, DataType::kFloat, {4, 2}, 0, {1, 5, 3, 5, 3, 2, 0, 5}).indices,
            (std::vector<double>{1, 0}));
  EXPECT_EQ(Run(O::kMax, DataType::kFloat, {2, 3}, -1, {7, 1, 7, 2, 2, 0}).indices,
            (std::vector<double>{0, 0}));
  EXPECT_EQ(Run(O::kMin, DataType::kFloat, {2, 2}, 1, {4, 4, 1, 9}).indices,
            (std::vector<double>{0, 0}));
  EXPECT_EQ(Run(O::kMin, DataType::kFloat, {1, 600}, 1, std::vector<double>(600, 2)).indices,
            std::vector<double>{0});
  // The first NaN wins wherever it lies, with its value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The columns are (nan, 3), (1, nan) and (2, 0). The first two give their NaN, at positions 0
  // and 1; the last has none and gives its plain maximum, 2.
  const Reduced r = Run(O::kMax, DataType::kFloat, {2, 3}, 0, {nan, 1, 2, 3, nan, 0});
  EXPECT_EQ(r.indices, (std::vector<double>{0, 1, 0}));
  EXPECT_TRUE(std::isnan(r.values[0]));
  EXPECT_TRUE(std::isnan(r.values[1]));
  EXPECT_EQ(r.values[2], 2);
  std::vector<double> row(300, 1);
  row[150] = nan;
  row[299] = nan;
  const Reduced wide = Run(O::kMin, DataType::kFloat, {1, 300}, 1, row);
  EXPECT_EQ(wide.indices, std::vector<double>{150});
  EXPECT_TRUE(std::isnan(wide.values[0]));
}

TEST_F(ReduceWithIndicesTest, EmptyInputsAndRefusals) {
  Buffer b = UploadAs(DataType::kFloat, std::vector<double>(8, 0));
  Buffer untouched = Scratch(DataType::kFloat, 2);
  // No rows: nothing is written.
  queue().Submit<ReduceWithIndices>(ReduceWithIndicesOption(ReduceWithIndicesOption::kMax, 1),
                                    TensorOption(Shape({0, 3}), DataType::kFloat), b,
                                    TensorOption(Shape({0, 1}), DataType::kFloat), untouched,
                                    TensorOption(Shape({0, 1}), DataType::kInt64), untouched);
  queue().Wait();
  EXPECT_EQ(Download<uint8_t>(untouched, 8), std::vector<uint8_t>(8, 0xab));
  // Returns a callable instead of submitting, so that the expectation helpers can make the call
  // and catch its error. The parameters are captured by value because they are gone once submit
  // returns; b outlives the calls, so a reference will do.
  auto submit = [&](ReduceWithIndicesOption::Type op, std::vector<long> in, int dim,
                    std::vector<long> out) {
    return [&b, op, in, dim, out] {
      queue().Submit<ReduceWithIndices>(ReduceWithIndicesOption(op, dim),
                                        TensorOption(Shape(in), DataType::kFloat), b,
                                        TensorOption(Shape(out), DataType::kFloat), b,
                                        TensorOption(Shape(out), DataType::kInt64), b);
    };
  };
  // Two results are asked for here with no element to take them from, hence the refusal. The {0,
  // 3} input above is accepted because it asks for no results.
  ExpectRuntimeErrorWith(submit(ReduceWithIndicesOption::kMax, {2, 0}, 1, {2, 1}),
                         "over an empty dimension");
  EXPECT_THROW(submit(ReduceWithIndicesOption::kMax, {2, 3}, 1, {3, 1})(), std::runtime_error);
  EXPECT_THROW(submit(ReduceWithIndicesOption::kMax, {2, 3}, 2, {2, 1})(), std::out_of_range);
  try {
    submit(ReduceWithIndicesOption::kUnknown, {2, 3}, 1, {2, 1})();
    // Without this line a submission that returned normally would pass the test.
    ADD_FAILURE() << "kUnknown accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unsupport reducewithindices operator type: -1");
  }
}

class MedianTest : public KernelTest {
 protected:
  struct Result {
    std::vector<double> values, indices, sorted;
  };

  static Result Run(DataType type, const std::vector<long>& dims, int dim,
                    const std::vector<double>& x) {
    const int d = dim < 0 ? dim + static_cast<int>(dims.size()) : dim;
    std::vector<long> temp_dims = dims, out_dims = dims;
    // The temporary's line length is the smallest power of two, at least 2, that holds a line: 1
    // gives 2, 3 gives 4, 2048 stays 2048 and 2049 gives 4096.
    long padded = 2;
    while (padded < dims[d]) padded <<= 1;
    temp_dims[d] = padded;
    out_dims[d] = 1;
    const size_t n = Numel(out_dims), t = Numel(temp_dims);
    // An empty x, as in the {2, 0} case, uploads a single zero so that there is still an input
    // buffer to submit.
    Buffer input = UploadAs(type, x.empty() ? std::vector<double>{0} : x);
    Buffer temp = Scratch(type, t);
    Buffer temp_indices = Scratch(DataType::kInt64, t);
    Buffer values = Scratch(type, n);
    Buffer indices = Scratch(DataType::kInt64, n);
    ReduceWithIndicesMedianOption option;
    option.dim_ = dim;
    queue().Submit<ReduceWithIndicesMedian>(
        option, TensorOption(Shape(dims), type), input, TensorOption(Shape(temp_dims), type), temp,
        TensorOption(Shape(temp_dims), DataType::kInt64), temp_indices,
        TensorOption(Shape(out_dims), type), values,
        TensorOption(Shape(out_dims), DataType::kInt64), indices);
    queue().Wait();
    return {DownloadAs(type, values, n), DownloadAs(DataType::kInt64, indices, n),
            DownloadAs(type, temp, t)};
  }
};

TEST_F(MedianTest, LowerMiddleOfEveryLine) {
  struct Case {
    std::vector<long> dims;
    int dim;
  };
  // One, two, four elements; the three layouts; inner 6 (overlapping vectors); 2048 (the last
  // single-pass line) and 2049 (the multi-pass form).
  const Case cases[] = {{{3, 1}, 1},    {{2, 2}, 1},    {{3, 4}, -1},
                        {{5, 6}, 0},    {{2, 7, 6}, 1}, {{4, 3, 3}, 1},
                        {{2, 2048}, 1}, {{2049, 2}, 0}, {{2, 2049, 3}, 1},
                        // Columns of a prime, about 64 and 128 vectors (group sizes ±1).
                        {{3, 61}, 0},   {{2, 257}, 0},  {{3, 2, 511}, 1}};
  for (DataType type : {DataType::kFloat, DataType::kInt32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.dims) << " dim " << c.dim);
      const int d = c.dim < 0 ? c.dim + static_cast<int>(c.dims.size()) : c.dim;
      std::vector<double> x(Numel(c.dims));
      // 4099 is prime and larger than every line length and inner extent here, so no line repeats
      // a value, though separate lines of {2, 2049, 3} may share some. Values up to 4098 are exact
      // in both types.
      for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 7919 + 3) % 4099);
      const Result got = Run(type, c.dims, c.dim, x);
      long outer = 1, inner = 1;
      for (int i = 0; i < d; ++i) outer *= c.dims[i];
      for (size_t i = d + 1; i < c.dims.size(); ++i) inner *= c.dims[i];
      const long a = c.dims[d];
      for (long o = 0; o < outer; ++o) {
        for (long i = 0; i < inner; ++i) {
          std::vector<std::pair<double, long>> line;
          for (long j = 0; j < a; ++j) line.push_back({x[(o * a + j) * inner + i], j});
          std::sort(line.begin(), line.end());
          // Zero-based lower middle: 1 or 2 elements give 0, 3 or 4 give 1, and 2049 give 1024. An
          // even line takes the smaller of its two middle values, not their mean.
          const auto& m = line[(a + 1) / 2 - 1];
          EXPECT_EQ(got.values[o * inner + i], m.first);
          EXPECT_EQ(got.indices[o * inner + i], m.second);
        }
      }
    }
  }
}

TEST_F(MedianTest, TheTemporaryHoldsTheSortedLines) {
  const Result got = Run(DataType::kFloat, {2, 3}, 1, {3, 1, 2, 0, -5, 4});
  EXPECT_EQ(got.values, (std::vector<double>{2, 0}));
  EXPECT_EQ(got.indices, (std::vector<double>{2, 0}));
  // Rows of the padded temporary start with the sorted line.
  EXPECT_EQ(std::vector<double>(got.sorted.begin(), got.sorted.begin() + 3),
            (std::vector<double>{1, 2, 3}));
  // Lines of 3 are padded to 4, so the second one starts at offset 4. The padding slots 3 and 7
  // are not checked.
  EXPECT_EQ(std::vector<double>(got.sorted.begin() + 4, got.sorted.begin() + 7),
            (std::vector<double>{-5, 0, 4}));
}

TEST_F(MedianTest, SmallLocalMemoryAndEmptyLines) {
  std::vector<double> x(600);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 7919 + 3) % 4099);
  // The kernel's own result without a limit is the reference for values and positions; the sorted
  // temporary is not compared.
  const Result want = Run(DataType::kFloat, {2, 300}, 1, x);
  {
    // The multi-pass sort over global memory when a line does not fit.
    LocalMemoryLimit limit(4096);
    const Result got = Run(DataType::kFloat, {2, 300}, 1, x);
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.indices, want.indices);
  }
  // 8-byte keys: a figure that holds a line of 4-byte keys but not of these.
  for (DataType type : {DataType::kDouble, DataType::kInt64}) {
    SCOPED_TRACE(::testing::Message() << type);
    const Result whole = Run(type, {2, 300}, 1, x);
    // Declared after whole has been computed, so that only the second run of each iteration falls
    // under the limit.
    LocalMemoryLimit limit(20000);
    const Result got = Run(type, {2, 300}, 1, x);
    EXPECT_EQ(got.values, whole.values);
    EXPECT_EQ(got.indices, whole.indices);
  }
  ExpectRuntimeErrorWith([] { Run(DataType::kFloat, {2, 0}, 1, {}); }, "empty dimension");
}

}  // namespace
}  // namespace mira::testing
