/*
 * Runs the device logit and its backward kernel and compares the results with values computed on
 * the host. The fixture's two helpers share one path: upload the inputs, submit one kernel to the
 * queue, download the output. The forward test rounds its inputs to the tested type and feeds them
 * to a double-precision reference, while the gradient test uses expected values worked out by
 * hand. Both cover a nonzero margin, a zero margin, NaN and inputs outside [0, 1].
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/train/activation_backward.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class LogitKernelTest : public KernelTest {
 protected:
  static std::vector<double> Logit(float eps, DataType type, const std::vector<double>& x) {
    const TensorOption desc(Shape({static_cast<long>(x.size())}), type);
    Buffer in = UploadAs(type, x);
    Buffer out = Scratch(type, x.size());
    LogitOption option;
    option.eps_ = eps;
    queue().Submit<mira::Logit>(option, desc, in, desc, out);
    return DownloadAs(type, out, x.size());
  }

  static std::vector<double> Backward(float eps, const std::vector<double>& g,
                                      const std::vector<double>& x) {
    const TensorOption desc(Shape({static_cast<long>(x.size())}), DataType::kFloat);
    Buffer gb = UploadAs(DataType::kFloat, g);
    Buffer xb = UploadAs(DataType::kFloat, x);
    Buffer out = Scratch(DataType::kFloat, x.size());
    LogitBackwardOption option;
    option.eps_ = eps;
    queue().Submit<LogitBackward>(option, desc, gb, desc, xb, desc, out);
    return DownloadAs(DataType::kFloat, out, x.size());
  }
};

// Reference: ln(x / (1 - x)) with x clamped to [eps, 1 - eps] unless eps is 0; NaN clamps high.
double LogitOf(double x, double eps) {
  // Minus zero compares equal to 0, so an eps of -0.0f takes the unclamped path too. With eps
  // 0.25, 0.1 becomes 0.25 and gives ln(1/3), about -1.0986.
  if (eps != 0) {
    if (x < eps) {
      // The negated comparison is true for NaN, which x > 1 - eps would let through; with eps
      // 0.25, NaN becomes 0.75 and gives ln 3.
      x = eps;
    } else if (!(x <= 1 - eps)) {
      x = 1 - eps;
    }
  }
  return std::log(x / (1 - x));
}

TEST_F(LogitKernelTest, ClampsToTheMargin) {
  const std::vector<double> x = {0.1, 0.9, 0.5, kNaN, 0, 1, 0.3, 0.75, -0.5, 2};
  for (float eps : {0.25f, 0.0f, -0.0f}) {
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message() << "eps " << eps << " " << type);
      std::vector<double> xs = x;
      // The reference must start from the value the device receives: 0.1 has no exact half or
      // float form.
      for (double& v : xs) v = CastTo(type, v);
      std::vector<double> want;
      for (double v : xs) want.push_back(CastTo(type, static_cast<float>(LogitOf(v, eps))));
      ExpectNearAs(type, Logit(eps, type, xs), want, type == DataType::kHalf ? 1 : 8, 1e-6);
    }
  }
  // eps 0: the ends give infinities, outside [0, 1] NaN.
  const std::vector<double> ends = Logit(0, DataType::kFloat, {0, 1, -0.5});
  EXPECT_EQ(ends[0], -kInf);
  EXPECT_EQ(ends[1], kInf);
  EXPECT_TRUE(std::isnan(ends[2]));
}

TEST_F(LogitKernelTest, GradientVanishesOutsideTheMargin) {
  // The gradient is g / (x * (1 - x)): 1 / 0.25 = 4 at 0.5. An input equal to the margin, 0.25,
  // still counts as inside and gets 2 / 0.1875.
  const std::vector<double> got = Backward(0.25f, {1, 1, 1, 1, 2}, {0.5, 0.1, kNaN, 0.8, 0.25});
  ExpectNearAs(DataType::kFloat, got, {4, 0, 0, 0, 2 / (0.25 * 0.75)}, 2);
  // With eps 0 the ends divide by zero: a gradient of 1 gives infinity, a gradient of 0 gives 0/0.
  // Inputs outside [0, 1] get 0.
  const std::vector<double> edge = Backward(0, {1, 1, 0, 1, 1}, {0, 1, 0, -0.5, 1.5});
  EXPECT_EQ(edge[0], kInf);
  EXPECT_EQ(edge[1], kInf);
  EXPECT_TRUE(std::isnan(edge[2]));
  EXPECT_EQ(edge[3], 0);
  EXPECT_EQ(edge[4], 0);
}

}  // namespace
}  // namespace mira::testing
