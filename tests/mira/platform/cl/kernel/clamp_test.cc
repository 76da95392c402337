/*
 * Checks the Clamp kernel against a host-side max and min, then its handling of NaN, double
 * precision, shared buffers, empty tensors and bad arguments. Test tensors are described as
 * HostTensor values, which the fixture uploads and submits. Tests that need just the result go
 * through Run, which allocates the output and downloads it, while those that care about the
 * buffers themselves call Submit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values from -4.5 upwards in steps of 0.75, cast to `type`.
std::vector<double> Ramp(DataType type, const std::vector<long>& dims, double start) {
  // Element i is start + 0.75 * i before the cast, so a start of -2 gives -2, -1.25, -0.5, 0.25
  // and so on. Multiples of a quarter this small are exact in half and float, which lets the tests
  // compare with equality.
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) values[i] = CastTo(type, start + 0.75 * i);
  return values;
}

class ClampKernelTest : public KernelTest {
 protected:
  // Clamps into a new output of `y_type` and `y_dims`; an absent bound is left out.
  std::vector<double> Run(const HostTensor& x, const std::optional<HostTensor>& lo,
                          const std::optional<HostTensor>& hi, DataType y_type,
                          const std::vector<long>& y_dims) {
    Buffer out = Scratch(y_type, Numel(y_dims));
    Submit(x, Upload(x), lo, hi, TensorOption(Shape(y_dims), y_type), out);
    return DownloadAs(y_type, out, Numel(y_dims));
  }

  // Takes both buffers from the caller, so a test can pass one buffer as input and output, an
  // empty one, or one that is too small. An absent bound reaches the kernel as a
  // default-constructed option and buffer.
  void Submit(const HostTensor& x, const Buffer& x_buffer, const std::optional<HostTensor>& lo,
              const std::optional<HostTensor>& hi, const TensorOption& y, Buffer& y_buffer) {
    queue().Submit<Clamp>(x.option(), x_buffer, lo ? lo->option() : TensorOption(),
                          lo ? Upload(*lo) : Buffer(), hi ? hi->option() : TensorOption(),
                          hi ? Upload(*hi) : Buffer(), y, y_buffer);
  }
};

// The bound tensors broadcast; the comparison runs in float unless all three are one integer
// type, and in the promoted type when the types differ.
TEST_F(ClampKernelTest, MatchesReferenceOverBoundsTypesAndLayouts) {
  struct Case {
    HostTensor x;
    std::optional<HostTensor> lo;
    std::optional<HostTensor> hi;
    DataType y_type;
    std::vector<long> y_dims;  // x's when empty
  };
  const DataType f32 = DataType::kFloat;
  const DataType f16 = DataType::kHalf;
  const DataType i32 = DataType::kInt32;
  const std::vector<long> d23 = {2, 3};
  const std::vector<long> d45 = {4, 5};
  const std::vector<long> d5 = {2, 3, 4, 5, 6};
  const std::vector<Case> cases = {
      {{f32, d23, Ramp(f32, d23, -2)},
       HostTensor{f32, d23, Ramp(f32, d23, -3)},
       HostTensor{f32, d23, {0, 1, 0, 1, 0, 1}},
       f32},
      {{f32, d45, Ramp(f32, d45, -4.5)}, HostTensor{f32, {1}, {-1}}, std::nullopt, f32},
      {{f32, d45, Ramp(f32, d45, -4.5)},
       std::nullopt,
       HostTensor{f32, {5}, Ramp(f32, {5}, 0)},
       f32},
      {{i32, d45, Ramp(i32, d45, -4.5)},
       HostTensor{f32, {1}, {-1.5}},
       HostTensor{f32, {4, 1}, {0, 2.5, 5, 7.5}},
       f32},
      {{DataType::kDouble, d23, Ramp(DataType::kDouble, d23, -2)},
       HostTensor{DataType::kDouble, {1}, {-1.25}},
       HostTensor{DataType::kDouble, {1}, {0.5}},
       DataType::kDouble},
      {{i32, {3, 1}, {-5, 0, 5}},
       HostTensor{i32, {1, 4}, {-4, -2, 0, 2}},
       std::nullopt,
       i32,
       {3, 4}},
      {{f16, d45, Ramp(f16, d45, -4.5)},
       HostTensor{f16, {5}, Ramp(f16, {5}, -2)},
       HostTensor{f16, {1}, {3}},
       f16},
      {{f32, d5, Ramp(f32, d5, -100)}, HostTensor{f32, {6}, Ramp(f32, {6}, -1)}, std::nullopt, f32},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(::testing::Message() << "case " << c);
    const Case& k = cases[c];
    // x may broadcast too, in which case the output shape has to be given. With x {3, 1} holding
    // -5, 0, 5 and lower bounds -4, -2, 0, 2, the {3, 4} output has the rows -4 -2 0 2, then 0 0 0
    // 2, then 5 5 5 5.
    const std::vector<long>& y_dims = k.y_dims.empty() ? k.x.dims : k.y_dims;
    std::vector<double> y = Run(k.x, k.lo, k.hi, k.y_type, y_dims);
    for (size_t i = 0; i < y.size(); ++i) {
      double v = k.x.values[BroadcastIndex(y_dims, k.x.dims, i)];
      // Lower bound first, upper bound second, so the upper one would win if they crossed; no case
      // here has crossing bounds. In the first case, element 4 is x = 1 with both bounds 0 and
      // gives 0, and element 5 is 1.75 between 0.75 and 1 and gives 1.
      if (k.lo) v = std::max(v, k.lo->values[BroadcastIndex(y_dims, k.lo->dims, i)]);
      if (k.hi) v = std::min(v, k.hi->values[BroadcastIndex(y_dims, k.hi->dims, i)]);
      // Going through float loses nothing here, even for the double case, because the inputs and
      // bounds are exact in float.
      ASSERT_EQ(y[i], CastTo(k.y_type, static_cast<float>(v))) << "element " << i;
    }
  }
}

TEST_F(ClampKernelTest, NaNStaysNaN) {
  const std::vector<long> dims = {5};
  HostTensor x{DataType::kFloat, dims, {kNaN, -3, 0, 3, kNaN}};
  HostTensor lo{DataType::kFloat, {1}, {-1}};
  HostTensor hi{DataType::kFloat, {1}, {1}};
  // Bit 0 passes the lower bound and bit 1 the upper, so 1, 2 and 3 cover lower only, upper only
  // and both. Zero is left out because a clamp with no bound is refused.
  for (int bounds = 1; bounds <= 3; ++bounds) {
    SCOPED_TRACE(::testing::Message() << "bounds " << bounds);
    std::vector<double> y =
        Run(x, bounds & 1 ? std::optional(lo) : std::nullopt,
            bounds & 2 ? std::optional(hi) : std::nullopt, DataType::kFloat, dims);
    // NaN compares unequal to itself, so these two elements need isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_TRUE(std::isnan(y[4]));
    EXPECT_EQ(y[1], bounds & 1 ? -1 : -3);
    EXPECT_EQ(y[3], bounds & 2 ? 1 : 3);
  }
}

// A NaN bound makes the element NaN, as the framework's clamp gives, whichever side it is on and
// whether or not the other bound is present; elements with numeric bounds are clamped as usual.
TEST_F(ClampKernelTest, ANaNBoundGivesNaN) {
  const std::vector<long> dims = {7};
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    SCOPED_TRACE(type);
    HostTensor x{type, dims, {-3, 0.5, 3, -3, 0.5, 3, kNaN}};
    HostTensor lo{type, dims, {kNaN, kNaN, 0, 0, 0, 0, 0}};
    HostTensor hi{type, dims, {1, 1, kNaN, 1, kNaN, 1, 1}};
    struct Case {
      bool lo, hi;
      std::vector<double> want;
    };
    // A NaN bound counts only when its side is passed: element 2 has a NaN upper bound and becomes
    // NaN in the first and third case, but stays 3 with the lower bound alone. Element 6 is NaN in
    // x itself and stays so throughout.
    for (const Case& c : {Case{true, true, {kNaN, kNaN, kNaN, 0, kNaN, 1, kNaN}},
                          Case{true, false, {kNaN, kNaN, 3, 0, 0.5, 3, kNaN}},
                          Case{false, true, {-3, 0.5, kNaN, -3, kNaN, 1, kNaN}}}) {
      SCOPED_TRACE(::testing::Message() << "lo " << c.lo << " hi " << c.hi);
      // EXPECT_EQ on the vectors could not pass, since `want` holds NaN; the tolerance of 0 still
      // asks for exact numbers.
      ExpectNearAs(type,
                   Run(x, c.lo ? std::optional(lo) : std::nullopt,
                       c.hi ? std::optional(hi) : std::nullopt, type, dims),
                   c.want, 0);
    }
  }
}

// With a vector leftover the first two items of a row share elements; in place, each element is
// still clamped once and the result equals the out-of-place one.
// Double elements and bounds are compared and kept in double: a bound of 0.1 is 0.1, not the
// float nearest to it.
TEST_F(ClampKernelTest, DoublesKeepTheirPrecision) {
  const std::vector<long> dims = {3};
  // The middle element lies 1e-10 above the lower bound, while floats near 0.1 are about 7.5e-9
  // apart. In float, it and the bound would round to the same value, so a detour through float
  // would show in the result.
  HostTensor x{DataType::kDouble, dims, {0.0, 0.1000000001, 0.5}};
  HostTensor lo{DataType::kDouble, {1}, {0.1}};
  HostTensor hi{DataType::kDouble, {1}, {0.3}};
  EXPECT_EQ(Run(x, lo, hi, DataType::kDouble, dims), (std::vector<double>{0.1, 0.1000000001, 0.3}));
}

TEST_F(ClampKernelTest, InPlaceEqualsOutOfPlace) {
  // These lengths leave remainders of 1, 2 and 3 modulo four. The lower bound changes from element
  // to element, so using a neighbour's bound would change the result. From element 4 on it exceeds
  // the upper bound (1.5 against 1), where the test asks only that both runs agree.
  for (long n : {5, 6, 7}) {
    SCOPED_TRACE(::testing::Message() << n << " elements");
    HostTensor x{DataType::kFloat, {n}, Ramp(DataType::kFloat, {n}, -2)};
    HostTensor lo{DataType::kFloat, {n}, Ramp(DataType::kFloat, {n}, -1.5)};
    HostTensor hi{DataType::kFloat, {1}, {1}};
    std::vector<double> out_of_place = Run(x, lo, hi, DataType::kFloat, x.dims);
    // A fresh upload, separate from the one Run made, so the in-place run starts from unclamped
    // values.
    Buffer shared = Upload(x);
    Submit(x, shared, lo, hi, x.option(), shared);
    EXPECT_EQ(DownloadAs(DataType::kFloat, shared, static_cast<size_t>(n)), out_of_place);
  }
}

TEST_F(ClampKernelTest, AnEmptyOutputIsANoOp) {
  HostTensor x{DataType::kFloat, {0, 3}, {}};
  // Neither x nor y has storage behind it: with zero elements the kernel must accept
  // default-constructed buffers.
  Buffer y;
  EXPECT_NO_THROW(
      Submit(x, Buffer(), HostTensor{DataType::kFloat, {1}, {0}}, std::nullopt, x.option(), y));
  queue().Wait();
}

TEST_F(ClampKernelTest, RefusesBoundsThatDoNotBroadcastAndMissingBounds) {
  HostTensor x{DataType::kFloat, {3}, {1, 2, 3}};
  Buffer y = Scratch(DataType::kFloat, 3);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // Two bound values cannot spread over three elements, as 2 is neither 1 nor 3.
        Submit(x, Upload(x), HostTensor{DataType::kFloat, {2}, {0, 0}}, std::nullopt, x.option(),
               y);
      },
      "Clamp input and min val must be broadcastable.");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Submit(x, Upload(x), std::nullopt, HostTensor{DataType::kFloat, {2}, {0, 0}}, x.option(),
               y);
      },
      "Clamp input and max val must be broadcastable.");
  ExpectThrowWith<std::runtime_error>(
      [&] { Submit(x, Upload(x), std::nullopt, std::nullopt, x.option(), y); },
      "Clamp needs a min or a max value!");
  // Two floats are 8 bytes, while the three-element output needs 12.
  Buffer small = Scratch(DataType::kFloat, 2);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Submit(x, Upload(x), HostTensor{DataType::kFloat, {1}, {0}}, std::nullopt, x.option(),
               small);
      },
      "Tensor clamp/y tensor size greater than buffer size: 12 vs 8");
}

}  // namespace
}  // namespace mira::testing
