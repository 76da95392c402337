#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/tensor.h"

namespace mira::testing {
namespace {

using Act = ActivationOption::Type;

// The parameters each activation is tested with (alpha, beta).
ActivationOption OptionFor(Act type) {
  switch (type) {
    case Act::kCeLU:
      return ActivationOption(type, 1.5f, 0.0f);
    case Act::kHardSigmoid:
      // A slope whose reciprocal is exact, so that double inputs see it exactly.
      return ActivationOption(type, 0.25f, 0.5f);
    case Act::kHardTanH:
      return ActivationOption(type, -1.0f, 1.0f);
    case Act::kLeakyReLU:
      return ActivationOption(type, 0.125f, 0.0f);
    case Act::kSwish:
      return ActivationOption(type, 1.5f, 0.0f);
    default:
      return ActivationOption(type, 1.0f, 0.0f);
  }
}

double Sigmoid(double t) { return 1 / (1 + std::exp(-t)); }

// f(x) in double, from the functions' definitions.
double Reference(const ActivationOption& option, double x) {
  const double a = option.alpha_;
  const double b = option.beta_;
  switch (option.type_) {
    case Act::kCeLU:
      return std::max(0.0, x) + std::min(0.0, a * (std::exp(x / a) - 1));
    case Act::kELU:
      return x > 0 ? x : a * (std::exp(x) - 1);
    case Act::kReLU:
      return x > 0 ? x : 0;
    case Act::kReLU6:
      return std::clamp(x, 0.0, 6.0);
    case Act::kSigmoid:
      return Sigmoid(x);
    case Act::kHardSigmoid:
      return std::clamp(a * x + b, 0.0, 1.0);
    case Act::kHardSwish:
      return std::clamp(x + 3, 0.0, 6.0) * x / 6;
    case Act::kMish:
      return x * std::tanh(std::log1p(std::exp(x)));
    case Act::kHardTanH:
      return std::clamp(x, a, b);
    case Act::kLeakyReLU:
      return x >= 0 ? x : a * x;
    case Act::kGeLU:  // (1 + erf cancels below 0: 1e-6 of the result at -7)
      return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
    case Act::kGeLUApproximateTanH: {
      // x / (1 + exp(-2u)), which does not cancel as 1 + tanh(u) does near -1 (whose rounding
      // differs between tanh implementations); the framework's zero where tanh(u) rounds to -1
      // in double.
      const double u = std::sqrt(2 / M_PI) * (x + 0.044715 * (x * x * x));
      return u < -19.061547465398494 ? 0.5 * x * (1 + std::tanh(u)) : x / (1 + std::exp(-2 * u));
    }
    case Act::kSiLU:
      return x * Sigmoid(x);
    case Act::kSeLU:
      return 1.0507009873554805 * (x > 0 ? x : 1.6732632423543773 * (std::exp(x) - 1));
    case Act::kSwish:
      return x * Sigmoid(a * x);
    case Act::kSReLU:
      return x >= 0 ? x * x : 0;
    default:
      ADD_FAILURE() << "no reference for " << option.type_;
      return 0;
  }
}

class ActivationKernelTest : public KernelTest {
 protected:
  static std::vector<double> Run(const ActivationOption& option, DataType in, DataType out,
                                 const std::vector<double>& x) {
    const Shape shape({static_cast<long>(x.size())});
    Buffer input = UploadAs(in, x);
    Buffer output = Scratch(out, x.size());
    queue().Submit<Activation>(option, TensorOption(shape, in), input, TensorOption(shape, out),
                               output);
    return DownloadAs(out, output, x.size());
  }

  static std::vector<double> RunInPlace(const ActivationOption& option, DataType type,
                                        const std::vector<double>& x) {
    const TensorOption desc(Shape({static_cast<long>(x.size())}), type);
    Buffer data = UploadAs(type, x);
    queue().Submit<Activation>(option, desc, data, desc, data);
    return DownloadAs(type, data, x.size());
  }

  // The reference in the kernels' compute type (double for double, float otherwise), stored as
  // `out`.
  static std::vector<double> Expected(const ActivationOption& option, DataType out,
                                      const std::vector<double>& x) {
    std::vector<double> y;
    for (double v : x) {
      const double r = Reference(option, v);
      y.push_back(CastTo(out, out == DataType::kDouble ? r : static_cast<float>(r)));
    }
    return y;
  }
};

// Every activation over float, half and double against the reference, on 7 elements (a leftover
// of 3) and on 3 (three-lane vectors).
TEST_F(ActivationKernelTest, EveryActivationMatchesTheReference) {
  const std::vector<std::vector<double>> inputs = {{-7, -3, -0.75, 0, 0.5, 3, 7.25},
                                                   {-4.5, 1.25, 2.5}};
  for (int code = 0; code <= 15; ++code) {
    const ActivationOption option = OptionFor(static_cast<Act>(code));
    SCOPED_TRACE(::testing::Message() << "activation " << code);
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      SCOPED_TRACE(type);
      for (std::vector<double> x : inputs) {
        for (double& v : x) v = CastTo(type, v);
        ExpectNearAs(type, Run(option, type, type, x), Expected(option, type, x),
                     type == DataType::kHalf ? 1 : 16, type == DataType::kDouble ? 0 : 1e-6);
      }
    }
  }
}

// Parameters that float cannot hold reach double inputs unrounded: a float-rounded alpha or
// bound moves the results by about 1e-8 relative, far outside double's rounding.
TEST_F(ActivationKernelTest, DoubleInputsUseUnroundedParameters) {
  const std::vector<ActivationOption> options = {
      ActivationOption(Act::kELU, 1.7, 0), ActivationOption(Act::kCeLU, 1.3, 0),
      ActivationOption(Act::kHardTanH, -0.3, 0.1), ActivationOption(Act::kLeakyReLU, 0.01, 0),
      ActivationOption(Act::kSwish, 0.3, 0)};
  const std::vector<double> x = {-20, -1, -0.35, -0.2, 0.05, 0.7, 3};
  for (const ActivationOption& option : options) {
    SCOPED_TRACE(::testing::Message() << "activation " << option.type_);
    const std::vector<double> got = Run(option, DataType::kDouble, DataType::kDouble, x);
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = Reference(option, x[i]);
      EXPECT_NEAR(got[i], want, 1e-14 * std::abs(want)) << "at " << x[i];
    }
  }
}

// Every activation passes NaN through, as the framework's do (OpenCL's clamp, min and max may
// drop it), on vectors and leftovers.
TEST_F(ActivationKernelTest, EveryActivationPassesNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x = {nan, -2, 0.5, nan, 9, -0.25, nan};
  for (int code = 0; code <= 15; ++code) {
    const ActivationOption option = OptionFor(static_cast<Act>(code));
    SCOPED_TRACE(::testing::Message() << "activation " << code);
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      SCOPED_TRACE(type);
      std::vector<double> want = Expected(option, type, x);
      for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) want[i] = nan;
      }
      ExpectNearAs(type, Run(option, type, type, x), want, type == DataType::kHalf ? 1 : 16,
                   type == DataType::kDouble ? 0 : 1e-6);
      ExpectNearAs(type, RunInPlace(option, type, x), want, type == DataType::kHalf ? 1 : 16,
                   type == DataType::kDouble ? 0 : 1e-6);
    }
  }
}

// The GeLU forms and SiLU far from 0: nearly 0 below (not a tanh rounded near -1 times a large
// x), x above, and at the infinities the framework's NaN (-inf times 0) and inf.
TEST_F(ActivationKernelTest, GatedActivationsFarFromZero) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Act type : {Act::kGeLU, Act::kGeLUApproximateTanH, Act::kSiLU}) {
    SCOPED_TRACE(static_cast<int>(type));
    for (DataType dtype : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      SCOPED_TRACE(dtype);
      const std::vector<double> x = {-1e4, -100, -30, 30, 100, 1e4, -inf, inf};
      std::vector<double> want = Expected(OptionFor(type), dtype, x);
      want[6] = nan;
      want[7] = inf;
      ExpectNearAs(dtype, Run(OptionFor(type), dtype, dtype, x), want, 16,
                   dtype == DataType::kDouble ? 0 : 1e-12);
    }
  }
}

// ELU's scale and input scale: scale x for x >= 0 (a zero takes scale's sign, whatever alpha's),
// expm1(input_scale x) alpha scale below (exact for tiny x, -0 where input_scale x is -0).
TEST_F(ActivationKernelTest, EluScaleAndInputScale) {
  struct Row {
    double alpha, scale, input_scale;
  };
  const std::vector<Row> rows = {{1, 1, 0}, {-1, -1.5, 1099511627776.0}, {-1, 1, 1}, {2, -1, -1},
                                 {0.3, 1e-3, 1e4}};
  const std::vector<double> x = {-0.0, 0.0, -1e-30, -1e-4, -1, -20, 0.5, 3, 1e-30};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.alpha << " " << row.scale << " " << row.input_scale);
    ActivationOption option(Act::kELU, row.alpha, 0);
    option.scale_ = row.scale;
    option.input_scale_ = row.input_scale;
    for (DataType type : {DataType::kFloat, DataType::kDouble}) {
      SCOPED_TRACE(type);
      const std::vector<double> got = Run(option, type, type, x);
      for (size_t i = 0; i < x.size(); ++i) {
        const double want = x[i] >= 0 ? row.scale * x[i]
                                      : std::expm1(row.input_scale * x[i]) * row.alpha * row.scale;
        const double tol = (type == DataType::kDouble ? 1e-14 : 1e-6) * std::abs(want);
        EXPECT_NEAR(got[i], want, tol) << "at " << x[i];
        if (want == 0) EXPECT_EQ(std::signbit(got[i]), std::signbit(want)) << "at " << x[i];
      }
    }
  }
}

// ReLU and ReLU6 of integers compute in the integer type; other activations of integers in float.
TEST_F(ActivationKernelTest, IntegerInputs) {
  const DataType i32 = DataType::kInt32;
  const DataType i8 = DataType::kInt8;
  EXPECT_EQ(Run(OptionFor(Act::kReLU), i32, i32, {-5, 0, 7, 2147483647}),
            (std::vector<double>{0, 0, 7, 2147483647}));
  EXPECT_EQ(Run(OptionFor(Act::kReLU6), i8, i8, {-5, 0, 3, 6, 100}),
            (std::vector<double>{0, 0, 3, 6, 6}));
  const std::vector<double> x = {-2, -1, 0, 1, 2, 100};
  ExpectNearAs(DataType::kFloat, Run(OptionFor(Act::kSigmoid), i8, DataType::kFloat, x),
               Expected(OptionFor(Act::kSigmoid), DataType::kFloat, x), 4);
}

// In place equals out of place on 5, 6 and 7 elements, once and twice.
TEST_F(ActivationKernelTest, InPlaceEqualsOutOfPlace) {
  for (Act type : {Act::kSiLU, Act::kReLU6, Act::kGeLU}) {
    for (DataType dtype : {DataType::kFloat, DataType::kHalf}) {
      for (size_t n : {5, 6, 7}) {
        SCOPED_TRACE(::testing::Message() << type << " " << dtype << " n " << n);
        std::vector<double> x(n);
        for (size_t i = 0; i < n; ++i) x[i] = CastTo(dtype, 1.75 * i - 4);
        const std::vector<double> once = Run(OptionFor(type), dtype, dtype, x);
        EXPECT_EQ(RunInPlace(OptionFor(type), dtype, x), once);
        EXPECT_EQ(RunInPlace(OptionFor(type), dtype, once),
                  Run(OptionFor(type), dtype, dtype, once));
      }
    }
  }
}

// The tensor form reads through the tensors' storage offsets and gives what the buffer form
// gives.
TEST_F(ActivationKernelTest, TensorFormMatchesBufferForm) {
  const DataType f32 = DataType::kFloat;
  const std::vector<double> x = {-2, -1, 0, 1, 2, 3};
  const std::vector<double> want = Run(OptionFor(Act::kSeLU), f32, f32, x);
  std::vector<double> padded = {99, 99};
  padded.insert(padded.end(), x.begin(), x.end());
  Buffer in = UploadAs(f32, padded);
  Buffer out = Scratch(f32, 7);
  const Tensor xt(TensorOption(Shape({2, 3}), f32), in, 8);
  const Tensor yt(TensorOption(Shape({2, 3}), f32), out, 4);
  queue().Submit<Activation>(OptionFor(Act::kSeLU), xt, yt);
  std::vector<double> got = DownloadAs(f32, out, 7);
  EXPECT_EQ(std::vector<double>(got.begin() + 1, got.end()), want);
}

TEST_F(ActivationKernelTest, RefusesBadTensorsAndCodes) {
  const DataType f32 = DataType::kFloat;
  const TensorOption six(Shape({6}), f32);
  Buffer x = UploadAs(f32, {1, 2, 3, 4, 5, 6});
  Buffer none;
  auto create = [&](const ActivationOption& option, const TensorOption& xo, const Buffer& xb,
                    const TensorOption& yo,
                    Buffer& yb) { Activation::Create(queue().impl(), option, xo, xb, yo, yb); };
  const ActivationOption relu = OptionFor(Act::kReLU);
  ExpectThrowWith<std::runtime_error>([&] { create(relu, six, none, six, x); },
                                      "Activation x is empty!");
  ExpectThrowWith<std::runtime_error>([&] { create(relu, six, x, six, none); },
                                      "Activation y is empty!");
  const Tensor strided = Tensor(six, x, 0).AsStrided({3}, {2}, 0);
  const Tensor dense(TensorOption(Shape({3}), f32), x, 0);
  ExpectThrowWith<std::runtime_error>(
      [&] { Activation::Create(queue().impl(), relu, strided, dense); },
      "Activation x must be contiguous!");
  ExpectThrowWith<std::runtime_error>(
      [&] { Activation::Create(queue().impl(), relu, dense, strided); },
      "Activation y must be contiguous!");
  for (int code : {16, -1}) {
    ExpectThrowWith<std::invalid_argument>(
        [&] { create(ActivationOption(static_cast<Act>(code), 0, 0), six, x, six, x); },
        "Unsupport activation operator type: " + std::to_string(code));
  }
  Buffer small = UploadAs(f32, {1, 2, 3});
  ExpectThrowWith<std::runtime_error>(
      [&] { create(relu, six, x, TensorOption(Shape({3}), f32), small); },
      "Activation y has 3 elements, x has 6!");
}

}  // namespace
}  // namespace mira::testing
