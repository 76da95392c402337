/*
 * Checks sum, max, mean, standard deviation and softmax against plain double-precision loops, then
 * pins exact results for narrow types, NaN, overflow, runs without elements and refused axes.
 * Reference cuts a row-major array into runs along one axis and hands each run to a function such
 * as SumOf, while Reduced predicts the dims of the result. Both turn a negative axis into one
 * counted from the front, as the library is expected to do. The tests share no state and can run
 * in any order.
 */
#include "mblas/function/reduction.h"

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

// A double-precision reduction of a row-major array along `axis` (all elements without one):
// f gets the run's values in increasing coordinate.
template <typename F>
std::vector<double> Reference(const std::vector<double>& x, const Dims& dims,
                              std::optional<int> axis, F f) {
  if (!axis) return {f(x)};
  const int r = *axis < 0 ? *axis + static_cast<int>(dims.size()) : *axis;
  int64_t outer = 1, inner = 1;
  // For dims {2, 3, 4} and axis 1, outer is 2 and inner is 4, so step k of a run lies at (o * 3 +
  // k) * 4 + i. With o = 1, k = 2, i = 3 that is 23, the last element.
  for (int i = 0; i < r; ++i) outer *= dims[i];
  for (size_t i = r + 1; i < dims.size(); ++i) inner *= dims[i];
  std::vector<double> out;
  // Walking outer before inner emits results in row-major order of the reduced shape, so out[i]
  // matches element i of the library's result with or without keepdim.
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      std::vector<double> run;
      for (int64_t k = 0; k < dims[r]; ++k) run.push_back(x[(o * dims[r] + k) * inner + i]);
      out.push_back(f(run));
    }
  }
  return out;
}

double SumOf(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}
// The run must hold an element: max_element of an empty vector returns end(), which cannot be
// dereferenced.
double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double MeanOf(const std::vector<double>& v) { return SumOf(v) / v.size(); }
// Divides by n, not n - 1: {1, 2, 3, 4} has mean 2.5 and squared distances adding to 5, so the
// result is sqrt(5 / 4) = 1.118034.
double StdOf(const std::vector<double>& v) {
  const double m = MeanOf(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / v.size());
}

// {2, 3, 4} reduced along axis 1 gives {2, 1, 4} with keepdim and {2, 4} without. Use it with two
// or more dims: a lone dim would be erased to nothing, while the library keeps {1}.
Dims Reduced(const Dims& dims, std::optional<int> axis, bool keepdim) {
  if (!axis) return keepdim ? Dims(dims.size(), 1) : Dims{1};
  const int r = *axis < 0 ? *axis + static_cast<int>(dims.size()) : *axis;
  Dims out = dims;
  if (keepdim)
    out[r] = 1;
  else
    out.erase(out.begin() + r);
  return out;
}

// Sum, Max, Mean and Std of float matrices along every axis (negative ones too), with and without
// keepdim, against double precision.
TEST(Reduction, MatchesDoubleReference) {
  const Dims dims = {2, 3, 4};
  std::vector<float> values(24);
  // The cosine mixes signs and order and keeps magnitudes within 5, which lets the absolute
  // tolerances below fit every sum.
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::cos(static_cast<float>(i) * 2.3f) * 5;
  const Matrix m = Floats(Shape(dims), values);
  const std::vector<double> x = AsDoubles(m);
  std::vector<std::optional<int>> axes = {std::nullopt};
  for (int a = -3; a < 3; ++a) axes.push_back(a);
  for (const std::optional<int>& axis : axes) {
    for (bool keepdim : {false, true}) {
      SCOPED_TRACE("axis " + (axis ? std::to_string(*axis) : std::string("none")) +
                   (keepdim ? " keepdim" : ""));
      const Matrix sum = Sum(m, axis, keepdim);
      const Matrix max = Max(m, axis, keepdim);
      const Matrix mean = Mean(m, axis, keepdim);
      const Matrix sd = Std(m, axis, keepdim);
      for (const Matrix* r : {&sum, &max, &mean, &sd}) {
        EXPECT_EQ(r->shape().dims(), Reduced(dims, axis, keepdim));
        EXPECT_EQ(r->dtype(), kFloat);
      }
      const std::vector<double> want_sum = Reference(x, dims, axis, SumOf);
      const std::vector<double> want_max = Reference(x, dims, axis, MaxOf);
      const std::vector<double> want_mean = Reference(x, dims, axis, MeanOf);
      const std::vector<double> want_std = Reference(x, dims, axis, StdOf);
      // A maximum is one of the inputs, so it must match exactly; the other three accumulate float
      // rounding and get a tolerance.
      for (size_t i = 0; i < want_sum.size(); ++i) {
        EXPECT_NEAR(Values<float>(sum)[i], want_sum[i], 1e-5);
        EXPECT_EQ(Values<float>(max)[i], want_max[i]);
        EXPECT_NEAR(Values<float>(mean)[i], want_mean[i], 1e-6);
        EXPECT_NEAR(Values<float>(sd)[i], want_std[i], 1e-5);
      }
    }
  }
}

TEST(Reduction, SoftmaxMatchesDoubleReference) {
  const Dims dims = {2, 3, 4};
  std::vector<float> values(24);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i) * 0.9f) * 4;
  const Matrix m = Floats(Shape(dims), values);
  for (int axis = -3; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    const std::vector<double> got = AsDoubles(Softmax(m, axis));
    // exp(x) / sum(exp(x)) along the axis, each element located by the reference's own walk.
    const int r = axis < 0 ? axis + 3 : axis;
    int64_t inner = 1;
    for (int i = r + 1; i < 3; ++i) inner *= dims[i];
    for (size_t i = 0; i < values.size(); ++i) {
      // Steps back to the first element of the run that holds i. For axis 1, inner is 4 and i = 17
      // has coordinate (17 / 4) % 3 = 1, so base is 13 and the run is 13, 17, 21.
      const int64_t base = static_cast<int64_t>(i) - ((i / inner) % dims[r]) * inner;
      double total = 0;
      for (int64_t k = 0; k < dims[r]; ++k)
        total += std::exp(static_cast<double>(values[base + k * inner]));
      EXPECT_NEAR(got[i], std::exp(static_cast<double>(values[i])) / total, 1e-6) << i;
    }
  }
  // exp(1000) overflows to infinity and would make the ratio NaN, so exact halves need the
  // exponents brought into range first.
  EXPECT_EQ(Values<float>(Softmax(Floats(Shape({1, 2}), {1000, 1000}), 1)),
            (std::vector<float>{0.5f, 0.5f}));
  const Matrix from_ints = Softmax(Make(Shape({1, 3}), kInt32, std::vector<int32_t>{1, 2, 3}), -1);
  EXPECT_EQ(from_ints.dtype(), kFloat);
  EXPECT_NEAR(Values<float>(from_ints)[2], 0.66524096, 1e-6);
  Matrix in_place = Floats(Shape({1, 3}), {1, 2, 3});
  // Reading the result through this copy shows that Softmax_ writes into storage both matrices
  // share.
  const Matrix alias = in_place;
  in_place.Softmax_(1);
  EXPECT_NEAR(Values<float>(alias)[0], 0.09003057, 1e-6);
}

TEST(Reduction, TypesAndOrder) {
  // The sum stays in int8 and wraps: 200 - 256 = -56.
  EXPECT_EQ(Values<int8_t>(Make(Shape({2}), kInt8, std::vector<int8_t>{100, 100}).Sum()),
            (std::vector<int8_t>{-56}));
  EXPECT_EQ(Values<uint64_t>(Make(Shape({2}), kUInt64, std::vector<uint64_t>{0, 0}).Max()),
            (std::vector<uint64_t>{0}));
  // A running maximum that started at 0 would return 0 here instead of the lowest value.
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(Values<int64_t>(Make(Shape({1}), kInt64, std::vector<int64_t>{lowest}).Max(0)),
            (std::vector<int64_t>{lowest}));
  // Narrow floats add in float.
  EXPECT_EQ(AsDoubles(Floats(Shape({3}), {2048, 1, 1}).CastTo(kHalf).Sum()),
            (std::vector<double>{2050}));
  // Float sums run left to right: 1e8 + 1 rounds back to 1e8.
  EXPECT_EQ(Values<float>(Floats(Shape({3}), {1e8f, 1, -1e8f}).Sum()), (std::vector<float>{0}));
  // Bool sums are stored as flags, 0 or 1, in one int8 per element.
  EXPECT_EQ(Values<int8_t>(Make(Shape({2}), kBool, std::vector<int8_t>{1, 0}).Sum()),
            (std::vector<int8_t>{1}));
  EXPECT_EQ(Values<int8_t>(Make(Shape({2}), kBool, std::vector<int8_t>{0, 0}).Sum()),
            (std::vector<int8_t>{0}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Position decides what NaN does. The results fit a left-to-right fold that keeps the running
  // value only if it compares greater: NaN then loses to the 3 after it, but replaces the 3 before
  // it.
  EXPECT_EQ(Values<float>(Floats(Shape({3}), {1, nan, 3}).Max()), (std::vector<float>{3}));
  EXPECT_TRUE(std::isnan(Values<float>(Floats(Shape({3}), {1, 3, nan}).Max())[0]));
  // Starting from the lowest finite float would return that number instead of -inf.
  EXPECT_EQ(Values<float>(Floats(Shape({2}), {-inf, -inf}).Max()), (std::vector<float>{-inf}));
  EXPECT_EQ(Values<float>(Floats(Shape({2, 0}), {}).Sum(1)), (std::vector<float>{0, 0}));
  EXPECT_EQ(Values<int32_t>(Make(Shape({2}), kInt32, std::vector<int32_t>{1, 2}).Mean()),
            (std::vector<int32_t>{1}));
  EXPECT_NEAR(Values<float>(Floats(Shape({4}), {1, 2, 3, 4}).Std())[0], 1.1180340, 1e-6);
  // A count that the element type cannot hold (200 in int8, 256 in uint8) divides exactly.
  std::vector<int8_t> i8(200, 0);
  // Cast to int8, the count 200 would be -56 and 100 / -56 gives -1; the true 0.5 truncates to 0.
  i8[0] = 100;
  EXPECT_EQ(Values<int8_t>(Make(Shape({200}), kInt8, i8).Mean()), (std::vector<int8_t>{0}));
  std::vector<uint8_t> u8(256, 0);
  // Cast to uint8, the count 256 would be 0, a division by zero.
  u8[0] = 200;
  EXPECT_EQ(Values<uint8_t>(Make(Shape({256}), kUInt8, u8).Mean(0)), (std::vector<uint8_t>{0}));
  // The mean along an axis divides by that axis's length.
  EXPECT_EQ(Values<float>(Floats(Shape({2, 3}), {1, 2, 3, 4, 5, 6}).Mean(1)),
            (std::vector<float>{2, 5}));
}

// The one dim of a vector stays (a matrix without dims holds no element); axes outside the dims
// and runs without elements are refused after the check line.
TEST(Reduction, ShapesAndRefusals) {
  const Matrix v = Floats(Shape({3}), {1, 2, 3});
  EXPECT_EQ(v.Sum(0, false).shape().dims(), (Dims{1}));
  EXPECT_EQ(Values<float>(v.Sum(-1, false)), (std::vector<float>{6}));
  EXPECT_EQ(v.Sum(std::nullopt, true).shape().dims(), (Dims{1}));
  // The printed condition is compared as text, so renaming a variable in the library's check
  // breaks this line. Axis 1 fails the upper bound of a one-dim vector, and -2 below becomes -1
  // and fails the lower one.
  const std::string line = PrintedBeforeThrow<std::invalid_argument>([&] { v.Sum(1, false); });
  EXPECT_TRUE(EndsWith(line, CheckLine("r >= 0 && static_cast<size_t>(r) < shape.ndim()"))) << line;
  EXPECT_THROW(v.Max(-2, false), std::invalid_argument);
  EXPECT_THROW(Softmax(v, 1), std::invalid_argument);
  // Sum over this same shape returns zeros, but a maximum of no elements has no value to return.
  EXPECT_THROW(Floats(Shape({2, 0}), {}).Max(1, false), std::invalid_argument);
  EXPECT_THROW(Floats(Shape({0, 2}), {}).Max(0, false), std::invalid_argument);
}

}  // namespace
}  // namespace mblas::testing
