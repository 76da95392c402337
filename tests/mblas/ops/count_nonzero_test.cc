/*
 * Counts of non-zero elements are checked along chosen axes, over the whole matrix, and in a
 * single pass along one axis. Inputs are built from host vectors, and results are read back in
 * storage order and compared exactly. The allocating form keeps the input's element type, so the
 * count itself is subject to that type's range. The forms that write into a caller's matrix are
 * stricter about axes and shape, which the refusal cases pin down.
 */
#include "mblas/function/count_nonzero.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ops_test_util.h"

namespace mblas::testing {
namespace {

using Dims = std::vector<int64_t>;

// An empty `axes` means every axis; `dims` and `counts` are the expected shape and the expected
// values in storage order.
struct Case {
  std::vector<int> axes;
  bool keepdim;
  Dims dims;
  std::vector<float> counts;
};

TEST(CountNonzero, AlongAxesAndOverAll) {
  // (1, 0, -2) and (0, 0, 3): a negative element is non-zero too.
  const Matrix m = Floats(Shape({2, 3}), {1, 0, -2, 0, 0, 3});
  // Reducing every axis without keepdim gives {1}, not a matrix without dims. Axes may be negative
  // or in descending order here. Along axis 0 the last column holds -2 and 3, hence the 2 in {1,
  // 0, 2}.
  const std::vector<Case> cases = {
      {{1}, false, {2}, {2, 1}},   {{0}, false, {3}, {1, 0, 2}}, {{0, 1}, false, {1}, {3}},
      {{}, false, {1}, {3}},       {{1}, true, {2, 1}, {2, 1}},  {{}, true, {1, 1}, {3}},
      {{-1}, false, {2}, {2, 1}},  {{1, 0}, false, {1}, {3}},    {{0, 1}, true, {1, 1}, {3}},
      {{-2, -1}, false, {1}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VectorToString(c.axes) + (c.keepdim ? " keepdim" : ""));
    const Matrix counts = CountNonzero(m, c.axes, c.keepdim);
    EXPECT_EQ(counts.dtype(), kFloat);
    EXPECT_EQ(counts.shape().dims(), c.dims);
    EXPECT_EQ(Values<float>(counts), c.counts);
    // The member counts its argument, not the matrix it is called on.
    EXPECT_EQ(Values<float>(Matrix().CountNonzero(m, c.axes, c.keepdim)), c.counts);
  }
  EXPECT_EQ(CountNonzero(Floats(Shape({5}), {1, 0, 1, 0, 1}), {0}, false).shape().dims(),
            (Dims{1}));
}

TEST(CountNonzero, ValuesAndTypes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN and 1e-30 count while zeros of either sign do not, giving 2. The empty axis list below
  // must agree with the explicit one.
  EXPECT_EQ(Values<float>(CountNonzero(Floats(Shape({4}), {nan, -0.0f, 0.0f, 1e-30f}), {0}, false)),
            (std::vector<float>{2}));
  EXPECT_EQ(Values<float>(CountNonzero(Floats(Shape({4}), {nan, -0.0f, 0.0f, 1e-30f}), {}, false)),
            (std::vector<float>{2}));
  // Counts wrap to an integer type's width.
  const Matrix many = Make(Shape({300, 1}), kInt8, std::vector<int8_t>(300, -1));
  // 300 elements counted in int8 leave 300 - 256 = 44.
  EXPECT_EQ(Values<int8_t>(CountNonzero(many, {0}, false)), (std::vector<int8_t>{44}));
  EXPECT_EQ(Values<int32_t>(
                CountNonzero(Make(Shape({2}), kInt32, std::vector<int32_t>{-1, 2}), {}, false)),
            (std::vector<int32_t>{2}));
  // Double elements too small for a float still count.
  EXPECT_EQ(Values<double>(
                CountNonzero(Make(Shape({2}), kDouble, std::vector<double>{1e-300, 0}), {}, false)),
            (std::vector<double>{1}));
  // Narrow floats and bool hold the count as a value of their type (bool: any).
  EXPECT_EQ(AsDoubles(CountNonzero(Floats(Shape({3}), {1, -0.0f, 2}).CastTo(kHalf), {0}, false)),
            (std::vector<double>{2}));
  EXPECT_EQ(Values<int8_t>(
                CountNonzero(Make(Shape({3}), kBool, std::vector<int8_t>{1, 1, 0}), {0}, false)),
            (std::vector<int8_t>{1}));
  // Into a caller's output of another type.
  Matrix out(Shape({2}), kInt64);
  // The rows (1, 0, 2) and (0, 0, 3) give 2 and 1, stored in the output's int64 rather than the
  // input's uint8.
  CountNonzero(Make(Shape({2, 3}), kUInt8, std::vector<uint8_t>{1, 0, 2, 0, 0, 3}), out, {1},
               false);
  EXPECT_EQ(Values<int64_t>(out), (std::vector<int64_t>{2, 1}));
  // A single pass along an axis into a matrix of the input's type.
  Matrix pass(Shape({3}), kInt32);
  // With 0 as the third argument the pass counts non-zeros, so the last column (2, 3) gives 2.
  // With 1, as in the next call, it adds the values themselves and gives 5, which is what
  // totalling earlier counts needs.
  CountNonzero(Make(Shape({2, 3}), kInt32, std::vector<int32_t>{1, 0, 2, 0, 0, 3}), 0, 0, pass);
  EXPECT_EQ(Values<int32_t>(pass), (std::vector<int32_t>{1, 0, 2}));
  CountNonzero(Make(Shape({2, 3}), kInt32, std::vector<int32_t>{1, 0, 2, 0, 0, 3}), 0, 1, pass);
  EXPECT_EQ(Values<int32_t>(pass), (std::vector<int32_t>{1, 0, 5}));
}

TEST(CountNonzero, Refusals) {
  const Matrix m = Floats(Shape({2, 3}), {1, 0, -2, 0, 0, 3});
  // Two dims allow axes -2 to 1, so 2 and -3 are out of range; naming an axis twice is refused as
  // well.
  EXPECT_THROW(CountNonzero(m, {2}, false), std::invalid_argument);
  EXPECT_THROW(CountNonzero(m, {1, 1}, false), std::invalid_argument);
  EXPECT_THROW(CountNonzero(m, {-3}, false), std::invalid_argument);
  Matrix wrong(Shape({3}), kFloat);
  // Reducing axis 1 of {2, 3} leaves two counts, which do not fit the output's {3}.
  EXPECT_THROW(CountNonzero(m, wrong, {1}, false), std::invalid_argument);
  Matrix unordered(Shape({1}), kFloat);
  // The output shape is right for a full reduction, so it is the descending order that is refused;
  // the allocating form accepts the same list.
  EXPECT_THROW(CountNonzero(m, unordered, {1, 0}, false), std::invalid_argument);
  Matrix pass(Shape({3}), kFloat);
  // The single pass needs an actual axis: an empty optional surfaces as bad_optional_access, and
  // -1 is not counted from the end as it is in an axis list.
  EXPECT_THROW(CountNonzero(m, std::nullopt, 0, pass), std::bad_optional_access);
  EXPECT_THROW(CountNonzero(m, -1, 0, pass), std::invalid_argument);
}

}  // namespace
}  // namespace mblas::testing
