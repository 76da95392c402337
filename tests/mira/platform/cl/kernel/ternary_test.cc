/*
 * Runs the ternary elementwise kernel on the device and compares its output with a host reference
 * computed in double. Values builds the inputs, Run uploads them, submits the kernel and downloads
 * the output, and Reference gives the expected element from operand values that BroadcastIndex
 * picks for each output position. Further tests fix the integer truncation, division by zero,
 * output in place and the errors thrown when a kernel is created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

// The values go straight into TernaryOption::type_, so they must match the kernel's own codes. 3
// is the first code past the end, which the refusal test relies on.
enum TernaryOp { kAddcdiv = 0, kAddcmul = 1, kLerp = 2 };

TernaryOption MakeOption(int type, float alpha) {
  TernaryOption option;
  option.type_ = type;
  option.alpha_ = alpha;
  return option;
}

// op(a, b, c) in the inputs' type: integers truncate alpha and the quotient toward zero.
double Reference(int op, DataType type, float alpha, double a, double b, double c) {
  const bool fp = TypeTraitsHelper::IsFloattingPoint(type);
  // Rounds an intermediate to the type the kernel computes in. Half is rounded to float, not to
  // half, so only the final store in the output type loses the extra digits.
  auto in_type = [&](double v) {
    if (!fp) return CastTo(type, v);
    return type == DataType::kDouble ? v : static_cast<double>(static_cast<float>(v));
  };
  // For integers alpha loses its fraction before it multiplies: 2.9 acts as 2 and 0.5 as 0, which
  // turns addcmul into a copy of a.
  const double al = fp ? static_cast<float>(alpha) : std::trunc(alpha);
  switch (op) {
    case kAddcdiv:
      // Integer example: a = 1, b = 7, c = 2, alpha = 2.9 gives trunc(3.5) = 3, then 3 * 2 = 6,
      // then 1 + 6 = 7.
      return in_type(a + in_type(fp ? in_type(b / c) : std::trunc(b / c)) * al);
    case kAddcmul:
      return in_type(a + in_type(b * c) * al);
    default:
      // Lerp takes its weight from c and ignores alpha: c = 0 gives a and c = 1 gives b. Any code
      // other than the two above lands here too.
      return in_type(a + c * (b - a));
  }
}

std::vector<double> Values(DataType type, const std::vector<long>& dims, double start,
                           double step) {
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) {
    // The pattern repeats after seven elements, which keeps magnitudes small however long the
    // tensor is. Start 7 and step -2.5 run from 7 down to -8 and then begin again.
    values[i] = CastTo(type, start + step * static_cast<double>(i % 7));
  }
  return values;
}

class TernaryKernelTest : public KernelTest {
 protected:
  // The output shape and type come from the caller and may differ from the operands: b and c are
  // broadcast to y_dims, and half inputs may be stored as float.
  std::vector<double> Run(const TernaryOption& option, const HostTensor& a, const HostTensor& b,
                          const HostTensor& c, DataType y_type, const std::vector<long>& y_dims) {
    Buffer y = Scratch(y_type, Numel(y_dims));
    queue().Submit<Ternary>(option, a.option(), Upload(a), b.option(), Upload(b), c.option(),
                            Upload(c), TensorOption(Shape(y_dims), y_type), y);
    return DownloadAs(y_type, y, Numel(y_dims));
  }
};

TEST_F(TernaryKernelTest, MatchesReferenceOverOperatorsTypesAndLayouts) {
  struct Case {
    int op;
    DataType type;
    DataType y_type;
    std::vector<long> a_dims;
    std::vector<long> b_dims;
    std::vector<long> c_dims;
    float alpha;
  };
  const DataType f32 = DataType::kFloat;
  const DataType i32 = DataType::kInt32;
  const std::vector<long> d23 = {2, 3};
  const std::vector<long> d48 = {4, 8};
  const std::vector<long> d4d = {2, 3, 2, 5};
  // The output takes a_dims in each case, so b and c are the operands that get broadcast. The lerp
  // with alpha 7 would show an alpha that leaks into the result, and the int32 addcmul with alpha
  // 0.5 must return a.
  const std::vector<Case> cases = {
      {kAddcdiv, f32, f32, d23, d23, d23, 0.5f},
      {kAddcmul, f32, f32, d23, d23, d23, 1.5f},
      {kLerp, f32, f32, d48, d48, {1}, 7.0f},
      {kLerp, f32, f32, d4d, {5}, {3, 1, 1}, 1.0f},
      {kAddcdiv, i32, i32, {13}, {13}, {13}, 2.9f},
      {kAddcmul, i32, i32, d48, {8}, {4, 1}, 0.5f},
      {kAddcmul, DataType::kHalf, f32, {3, 5}, {5}, {3, 5}, 2.0f},
      {kAddcdiv, DataType::kDouble, DataType::kDouble, d4d, d4d, {2, 5}, -1.0f},
      // Rows of each leftover of four, a prime, and work-group sizes plus and minus one.
      {kLerp, f32, f32, {3, 257}, {257}, {3, 1}, 1.0f},
      {kAddcmul, f32, f32, {2, 255}, {2, 255}, {255}, 0.5f},
      {kAddcdiv, f32, f32, {1031}, {1031}, {1}, 0.25f},
      {kAddcmul, f32, f32, {6, 4098}, {4098}, {6, 1}, 1.0f},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "case " << k);
    const Case& c = cases[k];
    HostTensor a{c.type, c.a_dims, Values(c.type, c.a_dims, -3, 1)};
    HostTensor b{c.type, c.b_dims, Values(c.type, c.b_dims, 7, -2.5)};
    // Starting at 1.5 and rising by 0.5, the third operand stays above zero even as an integer, so
    // addcdiv meets no zero divisor here.
    HostTensor d{c.type, c.c_dims, Values(c.type, c.c_dims, 1.5, 0.5)};
    std::vector<double> y = Run(MakeOption(c.op, c.alpha), a, b, d, c.y_type, c.a_dims);
    for (size_t i = 0; i < y.size(); ++i) {
      double expected = CastTo(
          c.y_type, Reference(c.op, c.type, c.alpha, a.values[BroadcastIndex(c.a_dims, a.dims, i)],
                              b.values[BroadcastIndex(c.a_dims, b.dims, i)],
                              d.values[BroadcastIndex(c.a_dims, d.dims, i)]));
      // The tolerance is relative above 1 and absolute below it: an expected 50 allows 5e-5, an
      // expected 0.01 allows 1e-6. The first mismatch ends the whole test, later cases included.
      ASSERT_NEAR(y[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << "element " << i;
    }
  }
}

TEST_F(TernaryKernelTest, IntegerFactorsAndQuotientsTruncate) {
  const std::vector<long> dims = {3};
  HostTensor a{DataType::kInt32, dims, {1, 1, -1}};
  HostTensor b{DataType::kInt32, dims, {7, -7, 7}};
  HostTensor c{DataType::kInt32, dims, {2, 2, 2}};
  // The quotients are 3, -3 and 3 and alpha acts as 2, so the results are 1 + 6, 1 - 6 and -1 + 6.
  // Rounding -3.5 down to -4 would give -7 in the middle.
  EXPECT_EQ(Run(MakeOption(kAddcdiv, 2.9f), a, b, c, DataType::kInt32, dims),
            (std::vector<double>{7, -5, 5}));
  EXPECT_EQ(Run(MakeOption(kAddcmul, 0.5f), a, b, c, DataType::kInt32, dims), a.values);
}

TEST_F(TernaryKernelTest, FloatZeroDivisorGivesInfinityOrNaN) {
  const std::vector<long> dims = {2};
  // 2 / 0 is infinity and 0 / 0 is NaN, and adding a = 1 keeps both.
  std::vector<double> y = Run(MakeOption(kAddcdiv, 1.0f), {DataType::kFloat, dims, {1, 1}},
                              {DataType::kFloat, dims, {2, 0}}, {DataType::kFloat, dims, {0, 0}},
                              DataType::kFloat, dims);
  EXPECT_TRUE(std::isinf(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));
}

// With a vector leftover the first two items of a row share elements: written in place, an
// element updated twice would add the product twice.
TEST_F(TernaryKernelTest, InPlaceUpdatesEveryElementOnce) {
  // In vectors of four, these lengths leave 1, 2, 3 and 2 elements over.
  for (long n : {5, 6, 7, 10}) {
    SCOPED_TRACE(::testing::Message() << n << " elements");
    HostTensor a{DataType::kFloat, {n}, Values(DataType::kFloat, {n}, 1, 1)};
    HostTensor b{DataType::kFloat, {n}, Values(DataType::kFloat, {n}, 2, 0.5)};
    HostTensor c{DataType::kFloat, {1}, {3}};
    // The run into a separate buffer is the expected result. Element 0 is 1 + 2 * 3 = 7, and a
    // second update would make it 13.
    std::vector<double> out_of_place = Run(MakeOption(kAddcmul, 1.0f), a, b, c, a.type, a.dims);
    Buffer shared = Upload(a);
    queue().Submit<Ternary>(MakeOption(kAddcmul, 1.0f), a.option(), shared, b.option(), Upload(b),
                            c.option(), Upload(c), a.option(), shared);
    EXPECT_EQ(DownloadAs(a.type, shared, static_cast<size_t>(n)), out_of_place);
  }
}

TEST_F(TernaryKernelTest, RefusesUnknownOperatorsMixedTypesAndEmptyInputs) {
  HostTensor f32{DataType::kFloat, {2}, {1, 2}};
  HostTensor f16{DataType::kHalf, {2}, {1, 2}};
  Buffer y = Scratch(DataType::kFloat, 2);
  // Only creates the kernel and never enqueues it, so the exceptions come from the argument
  // checks. y fits two floats, which keeps the output out of the refusals.
  auto create = [&](int op, const HostTensor& x0, const HostTensor& x1, const HostTensor& x2) {
    Ternary::Create(queue().impl(), MakeOption(op, 1.0f), x0.option(), Upload(x0), x1.option(),
                    Upload(x1), x2.option(), Upload(x2), f32.option(), y);
  };
  ExpectThrowWith<std::invalid_argument>([&] { create(3, f32, f32, f32); },
                                         "Unsupport ternary operator type: 3");
  ExpectThrowWith<std::runtime_error>([&] { create(kLerp, f32, f32, f16); },
                                      "x0, x1 and x2 tensor data type must be the same!");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // The buffer holds two elements, so it is the shape {0} that makes x1 empty.
        Buffer x = Upload(f32);
        Ternary::Create(queue().impl(), MakeOption(kLerp, 1.0f), f32.option(), x,
                        TensorOption(Shape({0}), DataType::kFloat), x, f32.option(), x,
                        f32.option(), y);
      },
      "Tensor ternary/x1 option is empty!");
}

}  // namespace
}  // namespace mira::testing
