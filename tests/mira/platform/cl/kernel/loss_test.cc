/*
 * Checks loss kernels and their gradients by computing the same formula on the host in double and
 * comparing it with what the device wrote. Inputs come from a seeded generator, so a failure
 * repeats with the same numbers. The element-wise tests walk a table of cases that pairs each host
 * formula with a type-erased submit call, while the likelihood tests keep their own case tables
 * and index arithmetic. The usual path is to upload operands, submit with a reduction, download,
 * and compare within a tolerance that grows with the number of summed terms. Other tests pin down
 * empty input, ignored targets and the exact text of refusals.
 */
#include "mira/kernel/train/loss.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernel_test_util.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TensorOption Flat(DataType type, size_t n) {
  return TensorOption(Shape({static_cast<long>(n)}), type);
}

// Deterministic values in [lo, hi).
std::vector<double> Values(size_t n, double lo, double hi, uint32_t seed) {
  // The unsigned seed wraps modulo 2^32, which is well defined, so a given seed yields the same
  // sequence on each host. The shift keeps the upper 24 bits, at most 16777215, and dividing by
  // 16777216 gives a fraction below 1, which is why hi itself is excluded.
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = lo + (hi - lo) * ((seed >> 8) / 16777216.0);
  }
  return v;
}

// Reduces element losses as the kernels do: none keeps them, mean and sum give one value.
std::vector<double> Reduce(LossReduction reduction, const std::vector<double>& losses) {
  if (reduction == LossReduction::kNone) return losses;
  // Summing in double keeps the host's own rounding far below the float tolerances used later. For
  // losses {1, 2, 6} the sum is 9 and the mean 9 / 3 = 3. The mean divides by the element count,
  // so the weighted likelihood mean cannot use this branch.
  double sum = 0;
  for (double l : losses) sum += l;
  if (reduction == LossReduction::kMean) sum /= static_cast<double>(losses.size());
  return {sum};
}

const LossReduction kReductions[] = {LossReduction::kNone, LossReduction::kMean,
                                     LossReduction::kSum};

// ---- element-wise losses -----------------------------------------------------------------------

struct ElementwiseLossCase {
  const char* name;
  std::function<double(double, double)> loss;
  std::function<void(const Queue&, LossReduction, const TensorOption&, const Buffer&,
                     const TensorOption&, const Buffer&, const TensorOption&, Buffer&)>
      submit;
};

template <typename Op, typename Option>
auto Submitter() {
  // The lambda captures nothing; Op and Option are fixed by the template arguments, so each
  // instantiation is a separate launcher that fits the submit signature. Option can be any
  // default-constructible type with a reduction_ member.
  return [](const Queue& queue, LossReduction reduction, const TensorOption& in_option,
            const Buffer& in, const TensorOption& target_option, const Buffer& target,
            const TensorOption& out_option, Buffer& out) {
    Option option;
    option.reduction_ = reduction;
    queue.Submit<Op>(option, in_option, in, target_option, target, out_option, out);
  };
}

// The order is part of the contract: tests below take index 0 as the MSE loss, whose name appears
// in the expected error texts, and index 2 as the soft margin loss. Append new losses at the end.
std::vector<ElementwiseLossCase> ElementwiseLosses() {
  return {
      {"MseLoss", [](double x, double y) { return (x - y) * (x - y); },
       Submitter<MseLoss, MseLossOption>()},
      {"L1Loss", [](double x, double y) { return std::fabs(x - y); },
       Submitter<L1Loss, L1LossOption>()},
      {"SoftMarginLoss", [](double x, double y) { return std::log1p(std::exp(-y * x)); },
       Submitter<SoftMarginLoss, SoftMarginLossOption>()},
  };
}

class LossKernelTest : public KernelTest {
 protected:
  // Runs a loss over x and y of the given types; returns the output read as `out_type`.
  static std::vector<double> RunElementwise(const ElementwiseLossCase& c, LossReduction reduction,
                                            DataType in_type, DataType target_type,
                                            DataType out_type, const std::vector<double>& x,
                                            const std::vector<double>& y) {
    const size_t n = x.size();
    // A reduced loss is a single value whatever n is, so the output buffer, its description and
    // the download share this count. With n = 1000, kNone gives 1000 elements and kMean or kSum
    // gives 1.
    const size_t out_n = reduction == LossReduction::kNone ? n : 1;
    Buffer in = UploadAs(in_type, x);
    Buffer target = UploadAs(target_type, y);
    Buffer out = Scratch(out_type, out_n);
    c.submit(queue(), reduction, Flat(in_type, n), in, Flat(target_type, n), target,
             Flat(out_type, out_n), out);
    return DownloadAs(out_type, out, out_n);
  }
};

// Counts around the vector widths (1, 2, 3, leftovers 1 to 3) and a row far beyond one
// work-group (several vectors per work item, unequal shares).
TEST_F(LossKernelTest, ElementwiseLossesMatchTheHostForEveryReduction) {
  for (const ElementwiseLossCase& c : ElementwiseLosses()) {
    for (size_t n : {1, 2, 3, 5, 6, 7, 8, 1000, 4099}) {
      // The seeds depend on n and differ between x and y, so the two operands are not copies of
      // one sequence and each length sees different data.
      const std::vector<double> x = Values(n, -3, 3, 7 + n);
      const std::vector<double> y = Values(n, -2, 2, 11 + n);
      for (LossReduction reduction : kReductions) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " n " << n << " reduction " << static_cast<int>(reduction));
        std::vector<double> losses;
        for (size_t i = 0; i < n; ++i) {
          // The generated doubles are mostly not exact in float. Rounding them first gives the
          // host formula the same operands that the float kernel works on, leaving just the
          // kernel's arithmetic to be covered by the tolerance.
          losses.push_back(c.loss(CastTo(DataType::kFloat, x[i]), CastTo(DataType::kFloat, y[i])));
        }
        const std::vector<double> want = Reduce(reduction, losses);
        const std::vector<double> got = RunElementwise(c, reduction, DataType::kFloat,
                                                       DataType::kFloat, DataType::kFloat, x, y);
        // Float sums of n terms drift by about n ulps of the total at worst.
        const double ulps = reduction == LossReduction::kNone ? 8 : 8 + n / 16.0;
        ExpectNearAs(DataType::kFloat, got, want, ulps, 1e-6);
      }
    }
  }
}

// Half data is loaded to float, computed in float and rounded once on the store.
TEST_F(LossKernelTest, ElementwiseLossesOnHalfData) {
  for (const ElementwiseLossCase& c : ElementwiseLosses()) {
    const size_t n = 13;
    std::vector<double> x = Values(n, -2, 2, 3);
    std::vector<double> y = Values(n, -2, 2, 5);
    // x is rounded to half here because the kernel receives it in that type; the host loss must
    // start from the same rounded values. y is uploaded as float instead and is rounded to float
    // where the loss is computed.
    for (double& v : x) v = CastTo(DataType::kHalf, v);
    for (LossReduction reduction : kReductions) {
      SCOPED_TRACE(::testing::Message() << c.name << " reduction " << static_cast<int>(reduction));
      std::vector<double> losses;
      for (size_t i = 0; i < n; ++i) losses.push_back(c.loss(x[i], CastTo(DataType::kFloat, y[i])));
      std::vector<double> want = Reduce(reduction, losses);
      // The rounding to half comes after Reduce. Rounding each loss before summing would add up to
      // 13 separate errors to the expected sum, and the tolerance of 1 ulp leaves no room for
      // that.
      for (double& v : want) v = CastTo(DataType::kHalf, v);
      ExpectNearAs(
          DataType::kHalf,
          RunElementwise(c, reduction, DataType::kHalf, DataType::kFloat, DataType::kHalf, x, y),
          want, 1, 1e-6);
    }
  }
}

// The soft margin loss overflows to infinity instead of rearranging large arguments.
TEST_F(LossKernelTest, SoftMarginLossOverflowsLikeItsFormula) {
  const ElementwiseLossCase c = ElementwiseLosses()[2];
  // For x = 100, y = -1 the exponent is +100, and exp(100), about 2.7e43, exceeds float's maximum
  // of about 3.4e38, so infinity is expected where a rearranged formula would return 100. For y =
  // 1, exp(-100) is about 3.7e-44, below float's smallest normal value, and the expected loss is
  // 0.
  const std::vector<double> got =
      RunElementwise(c, LossReduction::kNone, DataType::kFloat, DataType::kFloat, DataType::kFloat,
                     {100, 100}, {-1, 1});
  EXPECT_EQ(got[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(got[1], 0);
}

// Pins what a loss over zero elements leaves behind: the mean is 0 / 0 and so NaN, the sum is 0,
// and without a reduction the output is left alone. The buffers still hold one element, so a stray
// write would show.
TEST_F(LossKernelTest, ElementwiseLossOfNoElements) {
  const ElementwiseLossCase c = ElementwiseLosses()[0];
  Buffer in = Scratch(DataType::kFloat, 1);
  for (LossReduction reduction : kReductions) {
    Buffer out = Scratch(DataType::kFloat, 1);
    c.submit(queue(), reduction, Flat(DataType::kFloat, 0), in, Flat(DataType::kFloat, 0), in,
             Flat(DataType::kFloat, reduction == LossReduction::kNone ? 0 : 1), out);
    const double got = DownloadAs(DataType::kFloat, out, 1)[0];
    if (reduction == LossReduction::kMean) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (reduction == LossReduction::kSum) {
      EXPECT_EQ(got, 0);
    } else {
      // The comparison is with a second, untouched Scratch buffer. It needs Scratch to start each
      // buffer with the same contents, and those contents not to be NaN, since NaN compares
      // unequal to itself.
      EXPECT_EQ(got, DownloadAs(DataType::kFloat, Scratch(DataType::kFloat, 1), 1)[0]);
    }
  }
}

TEST_F(LossKernelTest, ElementwiseLossRefusesMismatchedOperands) {
  const ElementwiseLossCase c = ElementwiseLosses()[0];
  // Both buffers hold 8 floats, more than any count described in the first three refusals. Those
  // errors therefore come from comparing the descriptions with each other and with the reduction,
  // not from a lack of memory.
  Buffer a = Scratch(DataType::kFloat, 8);
  Buffer out = Scratch(DataType::kFloat, 8);
  ExpectRuntimeErrorWith(
      [&] {
        c.submit(queue(), LossReduction::kNone, Flat(DataType::kFloat, 5), a,
                 Flat(DataType::kFloat, 4), a, Flat(DataType::kFloat, 5), out);
      },
      "MseLoss target has 4 elements, expected 5!");
  ExpectRuntimeErrorWith(
      [&] {
        c.submit(queue(), LossReduction::kNone, Flat(DataType::kFloat, 5), a,
                 Flat(DataType::kFloat, 5), a, Flat(DataType::kFloat, 3), out);
      },
      "MseLoss output has 3 elements, expected 5!");
  ExpectRuntimeErrorWith(
      [&] {
        c.submit(queue(), LossReduction::kSum, Flat(DataType::kFloat, 5), a,
                 Flat(DataType::kFloat, 5), a, Flat(DataType::kFloat, 0), out);
      },
      "MseLoss output has no element for the reduced loss!");
  // Here the descriptions agree and the memory is short: five floats need 20 bytes and this buffer
  // has 8, the two numbers in the message.
  Buffer small = Scratch(DataType::kFloat, 2);
  ExpectRuntimeErrorWith(
      [&] {
        c.submit(queue(), LossReduction::kNone, Flat(DataType::kFloat, 5), a,
                 Flat(DataType::kFloat, 5), small, Flat(DataType::kFloat, 5), out);
      },
      "MseLoss target tensor size greater than buffer size: 20 vs 8");
}

// ---- element-wise loss gradients --------------------------------------------------------------

double Sigmoid(double z) { return 1 / (1 + std::exp(-z)); }

// Compares the gradient with respect to x, scaled by the incoming gradient g. For MSE it is 2(x -
// y). For the soft margin loss, differentiating log(1 + exp(-yx)) gives y(sigmoid(yx) - 1); at x =
// 0, y = 1 that is 0.5 - 1 = -0.5.
TEST_F(LossKernelTest, ElementwiseLossGradientsMatchTheHost) {
  for (bool mse : {true, false}) {
    for (size_t n : {1, 2, 3, 5, 7, 8, 1001}) {
      const std::vector<double> x = Values(n, -3, 3, 1 + n);
      const std::vector<double> y = Values(n, -2, 2, 2 + n);
      const std::vector<double> g = Values(n, -1, 1, 3 + n);
      for (LossReduction reduction : kReductions) {
        SCOPED_TRACE(::testing::Message() << (mse ? "mse" : "soft margin") << " n " << n
                                          << " reduction " << static_cast<int>(reduction));
        const bool none = reduction == LossReduction::kNone;
        std::vector<double> want;
        for (size_t i = 0; i < n; ++i) {
          // A reduced loss has one output and hence one incoming gradient, which applies to each
          // element; without a reduction element i has its own.
          const double gi = CastTo(DataType::kFloat, none ? g[i] : g[0]);
          const double xi = CastTo(DataType::kFloat, x[i]);
          const double yi = CastTo(DataType::kFloat, y[i]);
          double s = mse ? 2 : 1;
          // The mean's factor 1/n carries over to the gradient. For MSE with n = 5 the scale
          // becomes 2 / 5 = 0.4, while the sum keeps 2.
          if (reduction == LossReduction::kMean) s /= static_cast<double>(n);
          want.push_back(mse ? s * (xi - yi) * gi : s * yi * gi * (Sigmoid(yi * xi) - 1));
        }
        const TensorOption desc = Flat(DataType::kFloat, n);
        // For a reduced loss the buffer really holds one float, so a kernel that indexed the
        // gradient by element would leave its memory instead of quietly reading plausible values.
        Buffer gb = UploadAs(DataType::kFloat, none ? g : std::vector<double>{g[0]});
        Buffer xb = UploadAs(DataType::kFloat, x);
        Buffer yb = UploadAs(DataType::kFloat, y);
        Buffer out = Scratch(DataType::kFloat, n);
        const TensorOption grad_desc = Flat(DataType::kFloat, none ? n : 1);
        if (mse) {
          MseLossBackwardOption option;
          option.reduction_ = reduction;
          queue().Submit<MseLossBackward>(option, grad_desc, gb, desc, xb, desc, yb, desc, out);
        } else {
          SoftMarginLossBackwardOption option;
          option.reduction_ = reduction;
          queue().Submit<SoftMarginLossBackward>(option, grad_desc, gb, desc, xb, desc, yb, desc,
                                                 out);
        }
        ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, n), want, 16, 1e-7);
      }
    }
  }
}

TEST_F(LossKernelTest, MseLossGradientOnHalfDataAndRefusals) {
  const size_t n = 6;
  std::vector<double> x = Values(n, -2, 2, 9);
  std::vector<double> y = Values(n, -2, 2, 10);
  for (double& v : x) v = CastTo(DataType::kHalf, v);
  for (double& v : y) v = CastTo(DataType::kHalf, v);
  // These gradients are powers of two, with signs, and are exact in float, so the host can use
  // them without a cast while x and y are rounded to half above.
  const std::vector<double> g = {0.5, -1, 2, 0.25, 1, -0.5};
  std::vector<double> want;
  for (size_t i = 0; i < n; ++i) want.push_back(CastTo(DataType::kHalf, 2 * (x[i] - y[i]) * g[i]));
  const TensorOption half = Flat(DataType::kHalf, n);
  Buffer gb = UploadAs(DataType::kFloat, g);
  Buffer xb = UploadAs(DataType::kHalf, x);
  Buffer yb = UploadAs(DataType::kHalf, y);
  Buffer out = Scratch(DataType::kHalf, n);
  // The reduction is left at its default, and both the expected values and the refusal below
  // depend on that default being kNone: six separate gradients are applied with no division by n.
  MseLossBackwardOption option;
  queue().Submit<MseLossBackward>(option, Flat(DataType::kFloat, n), gb, half, xb, half, yb, half,
                                  out);
  ExpectNearAs(DataType::kHalf, DownloadAs(DataType::kHalf, out, n), want, 1);
  // One incoming gradient per element is required without a reduction.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MseLossBackward>(option, Flat(DataType::kFloat, 1), gb, half, xb, half, yb,
                                        half, out);
      },
      "MseLossBackward grad has 1 elements, expected 6!");
}

// ---- negative log likelihood -----------------------------------------------------------------

struct NllCase {
  std::vector<long> input_dims;  // [N, M, ...]
  std::vector<double> targets;   // N * K, in the targets' order
  bool weighted;
  int32_t ignore_index;
};

// The host loss: per position -x[n, t, k] * w[t] (0 for ignored or out-of-range targets), and
// the total weight of the counted targets.
struct NllHost {
  std::vector<double> losses;
  double total_weight = 0;
};

// Scores are laid out row by row with the class as the second dimension, so the score of class t
// for sample i at position j sits at (i * m + t) * k + j. For dims {2, 4, 3}, i = 1, j = 2 and
// target 1 this is (4 + 1) * 3 + 2 = 17.
NllHost NllReference(const NllCase& c, const std::vector<double>& x, const std::vector<double>& w) {
  const long n = c.input_dims[0];
  const long m = c.input_dims[1];
  const long k = static_cast<long>(Numel(c.input_dims)) / (n * m);
  NllHost host;
  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < k; ++j) {
      const long t = static_cast<long>(c.targets[i * k + j]);
      double loss = 0;
      // The range test must precede the reads of w[t] and x, as a target such as 9 with 5 classes
      // would index past both. A skipped target still pushes a loss of 0, which keeps one loss per
      // target in order, but adds nothing to the total weight.
      if (t != c.ignore_index && t >= 0 && t < m) {
        const double wt = c.weighted ? w[t] : 1;
        loss = -x[(i * m + t) * k + j] * wt;
        host.total_weight += wt;
      }
      host.losses.push_back(loss);
    }
  }
  return host;
}

TEST_F(LossKernelTest, NllLossMatchesTheHost) {
  std::vector<double> many_targets(150);
  // The pattern runs 0, 2, 4, 1, 3 and repeats, so each of the five classes occurs. In the last
  // case, which ignores class 1, 29 targets match it and entries 3 and 4 are out of range, leaving
  // 119 of 150 counted.
  for (size_t i = 0; i < many_targets.size(); ++i) many_targets[i] = (i * 7) % 5;
  many_targets[3] = -100;  // ignored
  many_targets[4] = 9;     // out of range: counts as ignored, never read
  const std::vector<NllCase> cases = {
      {{2, 3}, {0, 2}, true, -100},
      {{2, 3}, {0, 2}, false, 0},
      {{2, 4, 3}, {0, 1, 3, 2, -100, 1}, true, -100},
      {{150, 5}, many_targets, true, -100},  // samples beyond one work-group
      {{3, 5, 2, 25}, many_targets, false, 1},
  };
  for (const NllCase& c : cases) {
    const long m = c.input_dims[1];
    const size_t count = c.targets.size();
    // Scores lie in [-4, 0) and weights are positive, so no loss is negative and the sums cannot
    // cancel. That keeps a tolerance relative to the total meaningful. The reference uses the
    // unrounded doubles; the tolerance of at least 8 ulps also absorbs their rounding to float.
    const std::vector<double> x = Values(Numel(c.input_dims), -4, 0, static_cast<uint32_t>(count));
    const std::vector<double> w = Values(static_cast<size_t>(m), 0.5, 2, 5);
    const NllHost host = NllReference(c, x, w);
    for (LossReduction reduction : kReductions) {
      SCOPED_TRACE(::testing::Message() << "dims " << c.input_dims.size() << " count " << count
                                        << " reduction " << static_cast<int>(reduction));
      const bool none = reduction == LossReduction::kNone;
      const size_t out_n = none ? count : 1;
      // Targets have the input's shape without the class dimension, so {3, 5, 2, 25} gives {3, 2,
      // 25}, and {2, 3} gives {2}.
      std::vector<long> target_dims = {c.input_dims[0]};
      for (size_t d = 2; d < c.input_dims.size(); ++d) target_dims.push_back(c.input_dims[d]);
      const TensorOption in_desc(Shape(c.input_dims), DataType::kFloat);
      const TensorOption target_desc(Shape(target_dims), DataType::kInt64);
      Buffer xb = UploadAs(DataType::kFloat, x);
      Buffer tb = UploadAs(DataType::kInt64, c.targets);
      Buffer wb = UploadAs(DataType::kFloat, w);
      Buffer out = Scratch(DataType::kFloat, out_n);
      Buffer total = Scratch(DataType::kFloat, 1);
      NllLossOption option;
      option.reduction_ = reduction;
      option.ignore_index_ = c.ignore_index;
      const TensorOption out_desc = Flat(DataType::kFloat, out_n);
      const TensorOption total_desc = Flat(DataType::kFloat, 1);
      if (c.weighted) {
        queue().Submit<NllLoss>(option, in_desc, xb, target_desc, tb, Flat(DataType::kFloat, m), wb,
                                out_desc, out, total_desc, total);
      } else {
        queue().Submit<NllLoss>(option, in_desc, xb, target_desc, tb, out_desc, out, total_desc,
                                total);
      }
      // The mean divides by the total weight of the counted targets, not by their number, so the
      // sum is taken first and divided here. Without a reduction the per-target losses replace it.
      std::vector<double> want = Reduce(LossReduction::kSum, host.losses);
      if (reduction == LossReduction::kMean) want[0] /= host.total_weight;
      if (none) want = host.losses;
      ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, out_n), want,
                   8 + count / 8.0, 1e-6);
      // The total weight is reported just for the mean; with kNone and kSum the kernel is expected
      // to write 0 there, not leave the buffer as it was.
      const double total_want = reduction == LossReduction::kMean ? host.total_weight : 0;
      ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, total, 1), {total_want},
                   8 + count / 8.0);
    }
  }
}

TEST_F(LossKernelTest, NllLossEdgeCases) {
  // Every target ignored: the mean is 0/0 and the total weight 0.
  const TensorOption in_desc(Shape({2, 3}), DataType::kHalf);
  // Small integers are exact in half and in float, so the unreduced results further down can be
  // compared for equality. Both targets are class 1, which the first run ignores.
  Buffer xb = UploadAs(DataType::kHalf, {-1, -2, -3, -4, -5, -6});
  Buffer tb = UploadAs(DataType::kInt32, {1, 1});
  Buffer out = Scratch(DataType::kFloat, 2);
  Buffer total = Scratch(DataType::kFloat, 1);
  NllLossOption option;
  option.reduction_ = LossReduction::kMean;
  option.ignore_index_ = 1;
  queue().Submit<NllLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                          Flat(DataType::kFloat, 1), out, Flat(DataType::kFloat, 1), total);
  EXPECT_TRUE(std::isnan(DownloadAs(DataType::kFloat, out, 1)[0]));
  EXPECT_EQ(DownloadAs(DataType::kFloat, total, 1)[0], 0);
  // Half scores with float results, none.
  option.reduction_ = LossReduction::kNone;
  // Moving the ignored index away from 1 makes the same targets count again. They select -2 from
  // the first row and -5 from the second, giving losses 2 and 5.
  option.ignore_index_ = -100;
  queue().Submit<NllLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                          Flat(DataType::kFloat, 2), out, Flat(DataType::kFloat, 1), total);
  EXPECT_EQ(DownloadAs(DataType::kFloat, out, 2), (std::vector<double>{2, 5}));
  // Refusals of operands that the device would address outside their memory.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<NllLoss>(option, in_desc, xb, Flat(DataType::kInt32, 3), tb,
                                Flat(DataType::kFloat, 2), out, Flat(DataType::kFloat, 1), total);
      },
      "NllLoss target has 3 elements, expected 2!");
  ExpectRuntimeErrorWith(
      [&] {
        // The half scores stand in as the weight buffer: their 12 bytes cover the two floats
        // described, so the refusal is about having two weights for three classes.
        queue().Submit<NllLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                                Flat(DataType::kFloat, 2), xb, Flat(DataType::kFloat, 2), out,
                                Flat(DataType::kFloat, 1), total);
      },
      "NllLoss weight must be 1-D with at least 3 elements!");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<NllLoss>(option, Flat(DataType::kHalf, 6), xb, Flat(DataType::kInt32, 2), tb,
                                Flat(DataType::kFloat, 2), out, Flat(DataType::kFloat, 1), total);
      },
      "NllLoss input needs at least 2 dimensions, got 1!");
}

// Checks the scatter of gradients back into the scores' shape: each counted target gets minus its
// gradient times its weight at its own class, and the other entries get 0. Since the output starts
// as a Scratch buffer, the kernel has to write those zeros too.
TEST_F(LossKernelTest, NllLossBackwardMatchesTheHost) {
  struct Case {
    std::vector<long> dims;  // output [N, M, ...]
    std::vector<double> targets;
    bool weighted;
  };
  const std::vector<Case> cases = {
      {{2, 3}, {0, 2}, true},
      {{2, 3, 5}, {0, 1, 2, 7, -100, 2, 2, 1, 0, -3}, true},  // leftover 1, out-of-range targets
      {{1, 4, 3}, {3, -100, 0}, false},
      {{2, 2, 2}, {1, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    const long n = c.dims[0];
    const long m = c.dims[1];
    const long r = static_cast<long>(Numel(c.dims)) / (n * m);
    // Four weights are passed even where there are three classes, so a weight longer than the
    // class dimension must be accepted.
    const std::vector<double> w = {1, 1, 2, 0.5};
    const std::vector<double> g = Values(static_cast<size_t>(n * r), -2, 2, 17);
    // A fixed number unrelated to the targets, so the mean passes only if the kernel divides by
    // the total it is given rather than one it recomputes.
    const double total_weight = 3;
    for (LossReduction reduction : kReductions) {
      SCOPED_TRACE(::testing::Message() << "dims " << c.dims.size() << " r " << r << " reduction "
                                        << static_cast<int>(reduction));
      const bool none = reduction == LossReduction::kNone;
      std::vector<double> want(Numel(c.dims), 0);
      for (long i = 0; i < n; ++i) {
        for (long j = 0; j < r; ++j) {
          const long t = static_cast<long>(c.targets[i * r + j]);
          if (t < 0 || t >= m) continue;  // ignore_index is -100 here
          double gi = CastTo(DataType::kFloat, none ? g[i * r + j] : g[0]);
          // Float values near 3 are about 2.4e-7 apart, so adding 1e-9 does not change the divisor
          // at float precision.
          if (reduction == LossReduction::kMean) gi /= total_weight + 1e-9;
          // In the case {2, 3, 5}, sample 1 at position 0 has target 2, so the value lands at (1 *
          // 3 + 2) * 5 + 0 = 25. Without a reduction it is -g[5] * w[2], that is -2 * g[5].
          want[(i * m + t) * r + j] = -gi * (c.weighted ? w[t] : 1);
        }
      }
      std::vector<long> target_dims = {n};
      for (size_t d = 2; d < c.dims.size(); ++d) target_dims.push_back(c.dims[d]);
      const TensorOption out_desc(Shape(c.dims), DataType::kFloat);
      const TensorOption target_desc(Shape(target_dims), DataType::kInt64);
      const TensorOption grad_desc =
          none ? TensorOption(Shape(target_dims), DataType::kFloat) : Flat(DataType::kFloat, 1);
      Buffer gb = UploadAs(DataType::kFloat, g);
      Buffer tb = UploadAs(DataType::kInt64, c.targets);
      Buffer wb = UploadAs(DataType::kFloat, w);
      Buffer totb = UploadAs(DataType::kFloat, {total_weight});
      Buffer out = Scratch(DataType::kFloat, want.size());
      NllLossBackwardOption option;
      option.reduction_ = reduction;
      option.ignore_index_ = -100;
      if (c.weighted) {
        // The output's description and buffer also fill the slot before the target. The expected
        // gradient depends on the scores' shape but not on their values, so their contents do not
        // matter here.
        queue().Submit<NllLossBackward>(option, grad_desc, gb, out_desc, out, target_desc, tb,
                                        Flat(DataType::kFloat, 4), wb, Flat(DataType::kFloat, 1),
                                        totb, out_desc, out);
      } else {
        queue().Submit<NllLossBackward>(option, grad_desc, gb, out_desc, out, target_desc, tb,
                                        Flat(DataType::kFloat, 1), totb, out_desc, out);
      }
      ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, want.size()), want, 2);
    }
  }
}

}  // namespace
}  // namespace mira::testing
