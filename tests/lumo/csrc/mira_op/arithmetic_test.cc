/*
 * Runs the device operators on small tensors and compares the results with a CPU reference or with
 * values written out. Values builds the operands, ExpectMatches compares within tolerances, and
 * ErrorOf, partly with Contains, checks refusals. The tests go from a sweep over types and shapes
 * to the special paths: host zero-dimensional operands, plain numbers, out and in-place forms,
 * strided outputs, rounding modes and exponents.
 */
#include <ATen/TensorOperators.h>
#include <ATen/ops/add.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/div.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/floor_divide.h>
#include <ATen/ops/full.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/pow.h>
#include <ATen/ops/rsub.h>
#include <ATen/ops/scalar_tensor.h>
#include <ATen/ops/sub.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "aten/mira_op_functions.h"
#include "lumo/csrc/mira_op/op_test_util.h"

// add, sub, rsub, mul, div, floor_divide and pow called directly, against the framework's CPU
// results.
namespace at_mira {
namespace {

using testing::Contains;
using testing::ErrorOf;
using testing::ExpectMatches;
using testing::kNyx;

// Values without zeros, so that every operator is defined on them; negative ones included.
at::Tensor Values(c10::IntArrayRef sizes, c10::ScalarType dtype, int seed) {
  int64_t n = 1;
  for (int64_t s : sizes) n *= s;
  // Remainders of 0 to 10 shifted by 5 give whole numbers from -5 to 5, which the element types
  // used here hold exactly; zeros then become 7. Seed 4 gives -1, 2, 5, -3, 7, where the fifth was
  // 16 % 11 - 5 = 0.
  at::Tensor t = (at::arange(n, at::kDouble) * 3 + seed) % 11 - 5;
  t = at::where(t == 0, at::scalar_tensor(7.0, at::kDouble), t);
  return t.reshape(sizes).to(dtype);
}

using DeviceFn = std::function<at::Tensor(const at::Tensor&, const at::Tensor&)>;
// Both functions get the same operands, device with copies on kNyx and reference with the host
// tensors.
struct ArithmeticOp {
  std::string name;
  DeviceFn device;
  DeviceFn reference;
};

TEST(ArithmeticTest, TensorTensorAgainstCpu) {
  const std::vector<ArithmeticOp> ops = {
      {"add", [](auto& a, auto& b) { return op::add(a, b, 2); },
       [](auto& a, auto& b) { return at::add(a, b, 2); }},
      {"sub", [](auto& a, auto& b) { return op::sub(a, b, 3); },
       [](auto& a, auto& b) { return at::sub(a, b, 3); }},
      {"rsub", [](auto& a, auto& b) { return op::rsub(a, b, 3); },
       [](auto& a, auto& b) { return at::rsub(a, b, 3); }},
      {"mul", [](auto& a, auto& b) { return op::mul(a, b); },
       [](auto& a, auto& b) { return at::mul(a, b); }},
      {"div", [](auto& a, auto& b) { return op::div(a, b); },
       [](auto& a, auto& b) { return at::div(a, b); }},
      {"div_trunc", [](auto& a, auto& b) { return op::div(a, b, "trunc"); },
       [](auto& a, auto& b) { return at::div(a, b, "trunc"); }},
      {"div_floor", [](auto& a, auto& b) { return op::div(a, b, "floor"); },
       [](auto& a, auto& b) { return at::div(a, b, "floor"); }},
      {"floor_divide", [](auto& a, auto& b) { return op::floor_divide(a, b); },
       [](auto& a, auto& b) { return at::floor_divide(a, b); }},
  };
  const std::vector<std::pair<c10::ScalarType, c10::ScalarType>> dtypes = {
      {at::kFloat, at::kFloat}, {at::kInt, at::kInt},   {at::kLong, at::kInt},
      {at::kInt, at::kFloat},   {at::kHalf, at::kHalf}, {at::kDouble, at::kFloat}};
  // Besides equal shapes these cover a missing leading dimension, both sides broadcast ({2, 1}
  // with {1, 4} gives {2, 4}) and a zero-dimensional operand. In PyTorch the latter does not widen
  // the result within its category: adding a Double {} and a Float {5} gives Float.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> shapes = {
      {{2, 3}, {3}}, {{2, 1}, {1, 4}}, {{}, {5}}, {{7}, {7}}};
  // 8 operators, 6 type pairs and 4 shape pairs make 192 comparisons; the label names the operator
  // and the types but not the shapes.
  for (const ArithmeticOp& op : ops) {
    for (const auto& [da, db] : dtypes) {
      for (const auto& [sa, sb] : shapes) {
        at::Tensor a = Values(sa, da, 1);
        at::Tensor b = Values(sb, db, 4);
        at::Tensor expected = op.reference(a, b);
        // Half has 11 significant bits, about three decimal digits, so it gets the wider
        // tolerance.
        const double tol = da == at::kHalf ? 1e-2 : 1e-5;
        ExpectMatches(op.device(a.to(kNyx), b.to(kNyx)), expected, tol, tol,
                      op.name + " " + c10::toString(da) + "," + c10::toString(db));
      }
    }
  }
}

TEST(ArithmeticTest, HostZeroDimOperandsKeepTheirPlace) {
  at::Tensor x = Values({4}, at::kFloat, 2);
  // s stays on the host while x goes to the device. A swap of the operands would show: x starts
  // with -3, so sub gives 1.5 - 2 * -3 = 7.5, and the swapped form -3 - 2 * 1.5 = -6.
  at::Tensor s = at::scalar_tensor(1.5, at::kDouble);
  ExpectMatches(op::add(s, x.to(kNyx), 2), at::add(s, x, 2), 1e-6, 1e-6, "add host self");
  ExpectMatches(op::sub(s, x.to(kNyx), 2), at::sub(s, x, 2), 1e-6, 1e-6, "sub host self");
  ExpectMatches(op::rsub(s, x.to(kNyx), 3), at::rsub(s, x, 3), 1e-6, 1e-6, "rsub host self");
  ExpectMatches(op::mul(x.to(kNyx), s), at::mul(x, s), 1e-6, 1e-6, "mul host other");
  ExpectMatches(op::div(s, x.to(kNyx)), at::div(s, x), 1e-6, 1e-6, "div host dividend");
  ExpectMatches(op::div(x.to(kNyx), s), at::div(x, s), 1e-6, 1e-6, "div host divisor");
}

TEST(ArithmeticTest, ScalarOperandPromotesAsOnTheHost) {
  at::Tensor x = at::tensor({1, 2, -3}, at::kInt);
  // A Python number takes part in promotion as a wrapped number: Int + 2.5 gives Float, Int / 2
  // gives Float, Int8 - 300 stays Int8 and wraps.
  ExpectMatches(op::add(x.to(kNyx), 2.5, 1), at::add(x, 2.5), 0, 0, "add");
  ExpectMatches(op::div(at::tensor({7}, at::kInt).to(kNyx), 2), at::div(at::tensor({7}, at::kInt), 2),
                0, 0, "div.Scalar");
  // rsub subtracts the tensor from the number: 10 - 2 * x gives 8, 6 and 16.
  ExpectMatches(op::rsub(x.to(kNyx), 10, 2), at::rsub(x, 10, 2), 0, 0, "rsub");
  ExpectMatches(op::floor_divide(at::tensor({-7.5}).to(kNyx), 2),
                at::floor_divide(at::tensor({-7.5}), 2), 0, 0, "floor_divide.Scalar");
  // 1 - 300 = -299 wraps to -43 in Int8, and 2 - 300 = -298 to -42.
  at::Tensor bytes = at::tensor({1, 2}, at::kChar);
  ExpectMatches(op::sub(bytes.to(kNyx), 300, 1), at::sub(bytes, 300), 0, 0, "sub int8");
}

TEST(ArithmeticTest, OutFormsCastAndResize) {
  at::Tensor a = at::tensor({3, -4}, at::kLong).to(kNyx);
  // out begins with five elements, and has to shrink to two and take the Long products as Float.
  at::Tensor out = at::empty({5}, at::kFloat).to(kNyx);
  op::mul_out(a, a, out);
  ExpectMatches(out, at::tensor({9.0f, 16.0f}), 0, 0, "Long into Float out");

  at::Tensor f = at::tensor({1.5f}).to(kNyx);
  at::Tensor long_out = at::empty({3}, at::kLong).to(kNyx);
  EXPECT_EQ(ErrorOf([&] { op::add_out(f, f, 1, long_out); }),
            "result type Float can't be cast to the desired output type Long");
  EXPECT_EQ(long_out.sizes(), c10::IntArrayRef({3}));  // refused before any resize
  EXPECT_EQ(ErrorOf([&] { op::floor_divide_out(f, f, long_out); }),
            "result type Float can't be cast to the desired output type Long");

  // div_out checks the cast before resizing.
  at::Tensor div_out = at::empty({3}, at::kLong).to(kNyx);
  EXPECT_TRUE(Contains(ErrorOf([&] { op::div_out(f, f, div_out); }), "can't be cast"));
  EXPECT_EQ(div_out.sizes(), c10::IntArrayRef({3}));
  at::Tensor double_out = at::empty({0}, at::kDouble).to(kNyx);
  op::div_out(at::tensor({3.0f}).to(kNyx), at::tensor({2.0f}).to(kNyx), double_out);
  ExpectMatches(double_out, at::tensor({1.5}, at::kDouble), 0, 0, "div into Double");
}

TEST(ArithmeticTest, InPlaceBroadcastMustKeepSelfsShape) {
  // The broadcast shape is {2, 3}, while self has {3} and cannot be resized in place; self must
  // also come out unwritten.
  at::Tensor self = at::tensor({1.0f, 2.0f, 3.0f}).to(kNyx);
  at::Tensor other = Values({2, 3}, at::kFloat, 0).to(kNyx);
  EXPECT_TRUE(
      Contains(ErrorOf([&] { op::add_(self, other, 1); }), "doesn't match the broadcast shape"));
  ExpectMatches(self, at::tensor({1.0f, 2.0f, 3.0f}), 0, 0, "self unchanged");

  at::Tensor big = Values({2, 3}, at::kFloat, 0);
  at::Tensor dev = big.to(kNyx);
  op::add_(dev, self, 2);
  ExpectMatches(dev, big + 2 * at::tensor({1.0f, 2.0f, 3.0f}), 0, 0, "add_ broadcast");
  // dev starts with -5 + 2 * 1 = -3, and -3 / 2 = -1.5 is cut to -1, where floor would give -2.
  op::div_(dev, 2, "trunc");
  ExpectMatches(dev, at::div(big + 2 * at::tensor({1.0f, 2.0f, 3.0f}), 2, "trunc"), 0, 0,
                "div_ Scalar trunc");
}

TEST(ArithmeticTest, NonContiguousOutputsWriteThroughTheirStrides) {
  at::Tensor a = Values({3, 4}, at::kFloat, 1);
  at::Tensor b = Values({3, 4}, at::kFloat, 5);
  at::Tensor base = at::zeros({4, 3}).to(kNyx);
  // out has strides {1, 3} over base, so element (r, c) lands at base offset r + 3 * c. Writing
  // the result as one contiguous block would scramble it.
  at::Tensor out = base.t();  // transposed view
  op::mul_out(a.to(kNyx), b.to(kNyx), out);
  ExpectMatches(base.t(), a * b, 0, 0, "transposed out");

  at::Tensor storage = at::full({10}, -1.0f).to(kNyx);
  // The window covers elements 3 to 6. They go from -1 to -1 - 2 * 1.5 = -4, and comparing the
  // whole storage catches writes outside the window.
  at::Tensor window = storage.narrow(0, 3, 4);  // offset view
  op::sub_(window, 1.5, 2);
  at::Tensor expected = at::full({10}, -1.0f);
  expected.narrow(0, 3, 4).sub_(3.0);
  ExpectMatches(storage, expected, 0, 0, "offset view in place; the rest unchanged");
}

TEST(ArithmeticTest, DivisionModesAndErrors) {
  at::Tensor a = at::tensor({7, -7}, at::kLong).to(kNyx);
  at::Tensor b = at::tensor({2, 2}, at::kLong).to(kNyx);
  ExpectMatches(op::div(a, b), at::tensor({3.5f, -3.5f}), 0, 0, "true division of Long");
  // -7 / 2 = -3.5 tells the modes apart: trunc gives -3 and floor -4. Both keep Long, while the
  // division without a mode returns Float.
  ExpectMatches(op::div(a, b, "trunc"), at::tensor({3, -3}, at::kLong), 0, 0, "trunc");
  ExpectMatches(op::div(a, b, "floor"), at::tensor({3, -4}, at::kLong), 0, 0, "floor");
  at::Tensor d = at::tensor({7.0, -7.0}, at::kDouble);
  ExpectMatches(op::div(d.to(kNyx), at::tensor({2.0, 2.0}, at::kDouble).to(kNyx), "trunc"),
                at::tensor({3.0, -3.0}, at::kDouble), 0, 0, "Double trunc returns Double");
  // Both quotients are -3.5 with the minus sign on opposite sides, so flooring must not depend on
  // which operand is negative.
  ExpectMatches(op::floor_divide(at::tensor({-7, 7}, at::kInt).to(kNyx),
                                 at::tensor({2, -2}, at::kInt).to(kNyx)),
                at::tensor({-4, -4}, at::kInt), 0, 0, "integer floor_divide");
  EXPECT_EQ(ErrorOf([&] { op::div(a, b, "round"); }),
            "div expected rounding_mode to be one of None, 'trunc', or 'floor' but found 'round'");
}

TEST(ArithmeticTest, PowExponentPaths) {
  at::Tensor nan = at::tensor({NAN, 2.0f}).to(kNyx);
  ExpectMatches(op::pow(nan, 0), at::tensor({1.0f, 1.0f}), 0, 0, "x^0 fills ones, NaN too");
  ExpectMatches(op::pow(at::tensor({3, 4}, at::kInt).to(kNyx), 0), at::tensor({1, 1}, at::kInt), 0,
                0, "Int x^0");
  at::Tensor l = at::tensor({5, -6}, at::kLong);
  ExpectMatches(op::pow(l.to(kNyx), 1), l, 0, 0, "x^1 copies");
  // The type of the exponent counts, not just its value: the integer 1 keeps Long, and 1.0 gives
  // Float.
  ExpectMatches(op::pow(l.to(kNyx), 1.0), l.to(at::kFloat), 0, 0, "x^1.0 promotes to Float");
  ExpectMatches(op::pow(at::tensor({1.5f, -2.0f}).to(kNyx), 2), at::tensor({2.25f, 4.0f}), 1e-6,
                1e-6, "x^2");
  ExpectMatches(op::pow(2, at::tensor({0.0f, 3.0f}).to(kNyx)), at::tensor({1.0f, 8.0f}), 1e-6, 1e-6,
                "2^x");
  // abs keeps the bases positive, as a negative base with a fractional exponent gives NaN. The
  // exponents are -3, 7 and 3 divided by 4.
  at::Tensor x = Values({2, 3}, at::kFloat, 0).abs();
  at::Tensor e = Values({3}, at::kFloat, 2) / 4;
  ExpectMatches(op::pow(x.to(kNyx), e.to(kNyx)), at::pow(x, e), 1e-5, 1e-5, "tensor^tensor");

  at::Tensor f = at::tensor({1.0f, 2.0f, 3.0f}).to(kNyx);
  // As on the host: the result is cast into an out that can hold it, refused by one that cannot.
  at::Tensor double_out = at::empty({3}, at::kDouble).to(kNyx);
  // f serves as both base and exponent: 1^1, 2^2 and 3^3.
  op::pow_out(f, f, double_out);
  ExpectMatches(double_out, at::tensor({1.0, 4.0, 27.0}, at::kDouble), 1e-6, 1e-6,
                "pow_out into double");
  at::Tensor int_out = at::empty({3}, at::kInt).to(kNyx);
  EXPECT_TRUE(Contains(ErrorOf([&] { op::pow_out(f, f, int_out); }),
                       "result type Float can't be cast to the desired output type Int"));
  at::Tensor out = at::empty({5}).to(kNyx);
  op::pow_out(f, 2.0, out);
  ExpectMatches(out, at::tensor({1.0f, 4.0f, 9.0f}), 1e-6, 1e-6, "pow_out resizes");
  // A host zero-dimensional operand is a number, as on other devices.
  ExpectMatches(op::pow(f, at::scalar_tensor(2.0f)), at::tensor({1.0f, 4.0f, 9.0f}), 1e-6, 1e-6,
                "x^host");
  // With the host operand as the base the order shows: 2^3 = 8, where 3^2 would be 9.
  ExpectMatches(op::pow(at::scalar_tensor(2.0f), f), at::tensor({2.0f, 4.0f, 8.0f}), 1e-6, 1e-6,
                "host^x");
}

}  // namespace
}  // namespace at_mira
