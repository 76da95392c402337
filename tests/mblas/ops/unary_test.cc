/*
 * Runs elementwise functions on float and half matrices next to double-precision formulas, then
 * pins exact results for special values, integer and bool storage, and empty or invalid matrices.
 * The table in Functions pairs a library call with its formula, so a single loop applies the same
 * inputs and tolerances to every entry. The later tests fix which type a call form stores in: Exp
 * and Sqrt return float for integer input, Relu keeps the type, and the in-place members convert
 * back into the matrix's own type.
 */
#include "mblas/function/unary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ops_test_util.h"

namespace mblas::testing {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct Function {
  const char* name;
  std::function<Matrix(const Matrix&)> run;
  std::function<double(double)> reference;
};

const double kSqrt2OverPi = std::sqrt(2.0 / M_PI);

// Built on the first call and reused. A new entry has to cope with negative inputs, and its
// formula must give NaN wherever the library does, because the loop compares NaN separately.
const std::vector<Function>& Functions() {
  static const std::vector<Function> functions = {
      {"Exp", [](const Matrix& m) { return Exp(m); }, [](double x) { return std::exp(x); }},
      {"Tanh", [](const Matrix& m) { return Tanh(m); }, [](double x) { return std::tanh(x); }},
      {"Sqrt", [](const Matrix& m) { return Sqrt(m); }, [](double x) { return std::sqrt(x); }},
      {"Power", [](const Matrix& m) { return Power(m, 2.5f); },
       [](double x) { return std::pow(x, 2.5); }},
      {"Sigmoid", [](const Matrix& m) { return Sigmoid(m); },
       [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
      {"Gelu", [](const Matrix& m) { return Gelu(m); },
       [](double x) {
         // This is the tanh approximation; the exact erf form differs from it by more than the
         // float tolerance.
         return 0.5 * x * (1.0 + std::tanh(kSqrt2OverPi * (x + 0.044715 * x * x * x)));
       }},
      {"Relu", [](const Matrix& m) { return Relu(m); }, [](double x) { return x > 0 ? x : 0.0; }},
      {"Relu6", [](const Matrix& m) { return Relu6(m); },
       [](double x) { return std::min(6.0, x > 0 ? x : 0.0); }},
      {"Negative", [](const Matrix& m) { return m.Negative(); }, [](double x) { return -x; }},
  };
  return functions;
}

// Float and half against a double-precision reference, with the type's tolerance; the integer
// forms return float results of the core.
TEST(Unary, MatchesDoubleReference) {
  std::vector<float> xs;
  // The 81 values run from -6.92 to 6.92, which includes zero and passes 6, so the upper clamp of
  // Relu6 is reached.
  for (int i = -40; i <= 40; ++i) xs.push_back(static_cast<float>(i) * 0.173f);
  const Matrix f = Floats(Shape({9, 9}), xs);
  const Matrix h = f.CastTo(kHalf);
  for (const Function& fn : Functions()) {
    SCOPED_TRACE(fn.name);
    const std::vector<double> got_f = AsDoubles(fn.run(f));
    // The half formula is evaluated at the value the half matrix really holds; using xs[i] would
    // count the input's rounding as an error of the function.
    const std::vector<double> in_h = AsDoubles(h);
    const Matrix out_h = fn.run(h);
    ASSERT_EQ(out_h.dtype(), kHalf);
    const std::vector<double> got_h = AsDoubles(out_h);
    for (size_t i = 0; i < xs.size(); ++i) {
      const double rf = fn.reference(xs[i]);
      const double rh = fn.reference(in_h[i]);
      // Sqrt and Power give NaN for negative inputs. EXPECT_NEAR fails on NaN, so these elements
      // are checked apart.
      if (std::isnan(rf)) {
        EXPECT_TRUE(std::isnan(got_f[i])) << xs[i];
        EXPECT_TRUE(std::isnan(got_h[i])) << xs[i];
        continue;
      }
      // The tolerance is absolute up to magnitude 1 and relative above: Exp(6.92) is about 1012,
      // which allows about 0.001 in float and 1 in half.
      EXPECT_NEAR(got_f[i], rf, 1e-6 * std::max(1.0, std::fabs(rf))) << xs[i];
      EXPECT_NEAR(got_h[i], rh, 1e-3 * std::max(1.0, std::fabs(rh))) << xs[i];
    }
  }
  const Matrix ints = Make(Shape({4}), kInt32, std::vector<int32_t>{0, 1, 4, 9});
  const Matrix roots = Sqrt(ints);
  EXPECT_EQ(roots.dtype(), kFloat);
  EXPECT_EQ(Values<float>(roots), (std::vector<float>{0, 1, 2, 3}));
}

TEST(Unary, EdgeValues) {
  // NaN fails x > 0 and so becomes 0, as the negative values do.
  EXPECT_EQ(Values<float>(Relu(Floats(Shape({3}), {kNaN, -0.0f, -kInf}))),
            (std::vector<float>{0, 0, 0}));
  // -0.0f == 0.0f holds, so only the sign bit can show that a negative zero was replaced.
  EXPECT_FALSE(std::signbit(Values<float>(Relu(Floats(Shape({1}), {-0.0f})))[0]));
  EXPECT_EQ(Values<float>(Relu6(Floats(Shape({3}), {kInf, kNaN, 5.5f}))),
            (std::vector<float>{6, 0, 5.5f}));
  EXPECT_EQ(Values<int32_t>(Relu6(Make(Shape({2}), kInt32, std::vector<int32_t>{7, -7}))),
            (std::vector<int32_t>{6, 0}));
  // Read as signed, the byte 200 would be -56 and clamp to 0 instead of 6.
  EXPECT_EQ(Values<uint8_t>(Relu6(Make(Shape({1}), kUInt8, std::vector<uint8_t>{200}))),
            (std::vector<uint8_t>{6}));
  EXPECT_EQ(Values<int8_t>(Relu6(Make(Shape({1}), kInt8, std::vector<int8_t>{-3}))),
            (std::vector<int8_t>{0}));
  // Doubles pass through float.
  EXPECT_EQ(Values<double>(Relu(Make(Shape({2}), kDouble, std::vector<double>{1e-50, 1e300}))),
            (std::vector<double>{0, std::numeric_limits<double>::infinity()}));
  // In double the result would be about 1.0000000001; float rounds it to 1.
  EXPECT_EQ(Values<double>(Exp(Make(Shape({1}), kDouble, std::vector<double>{1e-10}))),
            (std::vector<double>{1.0}));

  // 128 does not fit in int8 and wraps back to -128. Likewise unsigned 1 becomes 255 below.
  EXPECT_EQ(Values<int8_t>(Make(Shape({1}), kInt8, std::vector<int8_t>{-128}).Negative()),
            (std::vector<int8_t>{-128}));
  EXPECT_EQ(Values<uint8_t>(Make(Shape({2}), kUInt8, std::vector<uint8_t>{1, 0}).Negative()),
            (std::vector<uint8_t>{255, 0}));
  EXPECT_EQ(Values<int8_t>(Make(Shape({2}), kBool, std::vector<int8_t>{0, 1}).Negative()),
            (std::vector<int8_t>{0, 1}));
  // Negation keeps double precision; a trip through float would change 0.1 near the ninth digit.
  EXPECT_EQ(Values<double>(Make(Shape({1}), kDouble, std::vector<double>{0.1}).Negative()),
            (std::vector<double>{-0.1}));
  // The sign of the NaN flips and its lowest payload bit is cleared; flipping the sign bit alone
  // would give 0xFE01.
  EXPECT_EQ(Values<uint16_t>(Make(Shape({1}), kHalf, std::vector<uint16_t>{0x7E01}).Negative()),
            (std::vector<uint16_t>{0xFE00}));
  EXPECT_EQ(Values<uint8_t>(Make(Shape({1}), kFloat8_e5m2, std::vector<uint8_t>{0x7C}).Negative()),
            (std::vector<uint8_t>{0xFC}));

  const std::vector<float> sig = Values<float>(Sigmoid(Floats(Shape({4}), {0, -200, 200, kNaN})));
  // For -200 the formula's exp(200) overflows float to infinity and the quotient is 0; for 200,
  // exp(-200) vanishes and leaves 1.
  EXPECT_EQ(sig[0], 0.5f);
  EXPECT_EQ(sig[1], 0.0f);
  EXPECT_EQ(sig[2], 1.0f);
  EXPECT_TRUE(std::isnan(sig[3]));
  EXPECT_TRUE(std::isnan(Values<float>(Sqrt(Floats(Shape({1}), {-1})))[0]));
  EXPECT_EQ(Values<float>(Gelu(Floats(Shape({1}), {0})))[0], 0.0f);
}

// Integer and bool matrices: the (in, out) forms and in-place members store in the type, the
// one-argument forms return float.
TEST(Unary, IntegerAndBoolForms) {
  Matrix two = Make(Shape({1}), kInt32, std::vector<int32_t>{2});
  EXPECT_FLOAT_EQ(Values<float>(Power(two, 0.5f))[0], 1.4142135f);
  // In place, 1.414 is cut to the integer 1, while the call above returned it as float.
  two.Pow_(0.5f);
  EXPECT_EQ(Values<int32_t>(two)[0], 1);

  const Matrix flags = Make(Shape({2}), kBool, std::vector<int8_t>{0, 1});
  const Matrix e = Exp(flags);
  EXPECT_EQ(e.dtype(), kFloat);
  EXPECT_EQ(Values<float>(e), (std::vector<float>{1.0f, std::exp(1.0f)}));
  Matrix b = flags.Clone();
  b.Exp_();
  EXPECT_EQ(Values<int8_t>(b), (std::vector<int8_t>{1, 1}));
  b = flags.Clone();
  // Sigmoid gives 0.5 and 0.73. Both store as 1, so a bool keeps whether the result is nonzero;
  // truncation would give 0.
  b.Sigmoid_();
  EXPECT_EQ(Values<int8_t>(b), (std::vector<int8_t>{1, 1}));
  b = flags.Clone();
  // The members chain on the same matrix. Zero maps to zero at every step, and true stays nonzero:
  // tanh(1) = 0.76 is stored as 1 before Sqrt_ reads it.
  b.Tanh_().Sqrt_().Gelu_().Relu_().Relu6_();
  EXPECT_EQ(Values<int8_t>(b), (std::vector<int8_t>{0, 1}));

  // 65535 read as a signed 16-bit value would be -1, and Relu would turn it into 0.
  const Matrix u16 = Make(Shape({2}), kUInt16, std::vector<uint16_t>{4, 65535});
  EXPECT_EQ(Relu(u16).dtype(), kUInt16);
  EXPECT_EQ(Values<uint16_t>(Relu(u16)), (std::vector<uint16_t>{4, 65535}));
  EXPECT_EQ(Sqrt(u16).dtype(), kFloat);
}

TEST(Unary, EmptyAndInvalidMatrices) {
  const Matrix none(Shape(), kFloat);
  EXPECT_EQ(Exp(none).ndim(), 0u);
  Matrix untouched = Floats(Shape({2}), {3, 4});
  // The two-argument form returns without touching the output when the input is a default matrix,
  // whereas the one-argument form below throws.
  Exp(Matrix(), untouched);
  EXPECT_EQ(Values<float>(untouched), (std::vector<float>{3, 4}));
  try {
    Exp(Matrix());
    ADD_FAILURE() << "expected an exception";
  } catch (const std::invalid_argument& e) {
    // The message is compared letter by letter, spelling included; -1 is the type number reported
    // for the default matrix.
    EXPECT_STREQ(e.what(), "Unsupport data type: -1");
  }
  // An output too small for the input is refused instead of overrun.
  Matrix small = Floats(Shape({1}), {0});
  EXPECT_THROW(Exp(Floats(Shape({2}), {1, 2}), small), std::invalid_argument);
}

}  // namespace
}  // namespace mblas::testing
