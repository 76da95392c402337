/*
 * Checks the device kernels for cross entropy, binary cross entropy with and without logits, and
 * the backward pass of binary cross entropy. The main tests generate repeatable operands, compute
 * per-element results on the host in double, reduce them as the option asks and compare them with
 * the downloaded output. The edge-case tests use small operands with known answers, empty inputs,
 * other data types and descriptors that must be refused with an exact message. Several edge-case
 * tests reuse one option object and its buffers from check to check, so the order of their
 * assignments matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/train/loss.h"

namespace mira::testing {
namespace {

TensorOption Flat(DataType type, size_t n) {
  // The cast is required because a size_t may not narrow to long inside braces.
  return TensorOption(Shape({static_cast<long>(n)}), type);
}

// Deterministic values in [lo, hi).
std::vector<double> Values(size_t n, double lo, double hi, uint32_t seed) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same sequence everywhere.
    seed = seed * 22695477u + 1u;
    // The upper 24 bits divided by 2^24 give a fraction in [0, 1). Seed 5 first becomes 113477386,
    // whose upper bits are 443271, a fraction of about 0.0264; in the range 0.5 to 2 that is about
    // 0.5396.
    v[i] = lo + (hi - lo) * ((seed >> 8) / 16777216.0);
  }
  return v;
}

const LossReduction kReductions[] = {LossReduction::kNone, LossReduction::kMean,
                                     LossReduction::kSum};

class Loss2KernelTest : public KernelTest {};

// ---- cross entropy -----------------------------------------------------------------------------

struct CrossEntropyCase {
  std::vector<long> dims;       // [N, M, ...] or [M]
  // Class indices stored as doubles, sample by sample, with the K positions of a sample next to
  // each other. K is the product of the dimensions after the class axis, or 1 if there are none.
  std::vector<double> targets;  // N * K
  bool weighted;
  // May name a real class, in which case positions with that target drop out of the loss.
  int32_t ignore_index;
  float smoothing;
};

struct CrossEntropyHost {
  // Unreduced losses in target order, including the zeros of ignored positions.
  std::vector<double> losses;
  // Divisor of the mean: the sum of the target classes' weights, or the number of counted
  // positions when unweighted.
  double total_weight = 0;
};

// Per position: -sum_c q_c * w_c * log_softmax(x)_c, with q the (smoothed) one-hot target; 0 for
// ignored or out-of-range targets, which add nothing to the total weight either.
CrossEntropyHost CrossEntropyReference(const CrossEntropyCase& c, const std::vector<double>& x,
                                       const std::vector<double>& w) {
  const bool one_d = c.dims.size() == 1;
  const long n = one_d ? 1 : c.dims[0];
  const long m = one_d ? c.dims[0] : c.dims[1];
  // For dims {3, 5, 2, 25} this is 750 / 15 = 50 positions per sample, hence 150 targets.
  const long k = static_cast<long>(Numel(c.dims)) / (n * m);
  const double s = c.smoothing > 0 ? c.smoothing : 0;
  CrossEntropyHost host;
  for (long i = 0; i < n; ++i) {
    for (long j = 0; j < k; ++j) {
      const long t = static_cast<long>(c.targets[i * k + j]);
      double loss = 0;
      if (t != c.ignore_index && t >= 0 && t < m) {
        // The class axis sits before the trailing dimensions, so neighbouring classes are k
        // elements apart. In dims {2, 4, 5}, sample 1, class 2, position 3 is element (1 * 4 + 2)
        // * 5 + 3 = 33.
        auto at = [&](long cls) { return x[(i * m + cls) * k + j]; };
        // Subtracting the largest score leaves the softmax unchanged and keeps every exponent at
        // or below 0, so the exponentials cannot overflow and their sum is at least 1.
        double top = at(0);
        for (long cls = 1; cls < m; ++cls) top = std::max(top, at(cls));
        double sum = 0;
        for (long cls = 0; cls < m; ++cls) sum += std::exp(at(cls) - top);
        for (long cls = 0; cls < m; ++cls) {
          // Smoothing spreads s evenly over all m classes, the target included, and the shares
          // still add up to 1. With m = 5 and s = 0.1 the target gets 0.9 + 0.02 = 0.92 and each
          // other class 0.02.
          const double q = (cls == t ? 1 - s : 0) + s / m;
          loss -= (at(cls) - top - std::log(sum)) * q * (c.weighted ? w[cls] : 1);
        }
        // Only the target's weight enters the divisor, even though smoothing lets the weights of
        // all classes into the loss.
        host.total_weight += c.weighted ? w[t] : 1;
      }
      // Pushed for ignored positions as well, so that the list lines up with an unreduced output.
      host.losses.push_back(loss);
    }
  }
  return host;
}

TEST_F(Loss2KernelTest, CrossEntropyLossMatchesTheHost) {
  std::vector<double> many(150);
  // 7 and 5 share no factor, so the targets cycle through all five classes: 0, 2, 4, 1, 3.
  for (size_t i = 0; i < many.size(); ++i) many[i] = (i * 7) % 5;
  // This equals the ignore index of the {3, 5, 2, 25} case only. The {150, 5} case ignores class
  // 1, and there -100 is left out because it is negative.
  many[3] = -100;  // ignored
  many[4] = 9;     // out of range: counts as ignored, never read
  many[5] = -3;    // likewise
  std::vector<double> rows(130);
  // 37 is odd, so any 64 consecutive entries visit all 64 classes once, apart from the entry
  // replaced below.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = (i * 37) % 64;
  rows[7] = 64;  // out of range
  // Each row lists dims, targets, weighted, ignore index and smoothing. The number of targets must
  // equal the product of the dims without the class axis, because the reference indexes them
  // without a bounds check.
  const std::vector<CrossEntropyCase> cases = {
      {{2, 3}, {0, 2}, false, -100, 0},
      {{4}, {3}, true, -100, 0},  // one sample, class axis 0
      // One position per sample: a work-group per sample over vectors of the classes.
      {{3, 1003}, {5, 1002, 0}, true, 5, 0.15f},      // more vectors than items, 3 classes before
      {{4, 2}, {1, 0, 1, 1}, true, -100, 0.25f},      // pairs
      {{3, 1}, {0, 0, 0}, false, -100, 0},            // one class
      {{5, 7}, {6, 0, 3, -1, 7}, false, -100, 0.1f},  // 3 classes before the vector, bad targets
      {{3, 6}, {5, 0, 2}, true, -100, 0.2f},          // 2 classes before, weights past them
      {{2, 13}, {12, 4}, true, -100, 0.1f},           // a prime: 1 class before
      {{130, 64}, rows, true, 1, 0},                  // many groups
      {{2, 4, 5}, {0, 1, 3, 2, -100, 1, 1, 0, 2, 3}, true, -100, 0},
      {{150, 5}, many, true, 1, 0.1f},  // beyond one work-group
      {{3, 5, 2, 25}, many, false, -100, 0.2f},
      {{2, 5, 3}, {0, 4, 2, 1, 3, 0}, true, 0, 0.3f},
  };
  for (const CrossEntropyCase& c : cases) {
    const bool one_d = c.dims.size() == 1;
    const long m = one_d ? c.dims[0] : c.dims[1];
    const size_t count = c.targets.size();
    const std::vector<double> x = Values(Numel(c.dims), -4, 4, static_cast<uint32_t>(count));
    // One weight per class, generated even for unweighted cases, where neither the reference nor
    // the kernel receives it as a factor.
    const std::vector<double> w = Values(static_cast<size_t>(m), 0.5, 2, 5);
    // Computed once per case, since the reductions differ only in how these losses are combined.
    const CrossEntropyHost host = CrossEntropyReference(c, x, w);
    // The target has the shape of the scores without the class axis: {3, 5, 2, 25} gives {3, 2,
    // 25}, and the one-dimensional {4} gives {1}.
    std::vector<long> target_dims = {one_d ? 1 : c.dims[0]};
    for (size_t d = 2; d < c.dims.size(); ++d) target_dims.push_back(c.dims[d]);
    for (LossReduction reduction : kReductions) {
      SCOPED_TRACE(::testing::Message() << "dims " << c.dims.size() << " count " << count
                                        << " reduction " << static_cast<int>(reduction));
      const bool none = reduction == LossReduction::kNone;
      const size_t out_n = none ? count : 1;
      Buffer xb = UploadAs(DataType::kFloat, x);
      Buffer tb = UploadAs(DataType::kInt64, c.targets);
      Buffer wb = UploadAs(DataType::kFloat, w);
      Buffer out = Scratch(DataType::kFloat, out_n);
      CrossEntropyLossOption option;
      option.reduction_ = reduction;
      option.ignore_index_ = c.ignore_index;
      option.label_smoothing_ = c.smoothing;
      const TensorOption in_desc(Shape(c.dims), DataType::kFloat);
      const TensorOption target_desc(Shape(target_dims), DataType::kInt64);
      const TensorOption out_desc = Flat(DataType::kFloat, out_n);
      // The weight's descriptor and buffer go between the target and the output; an unweighted
      // call leaves the pair out.
      if (c.weighted) {
        queue().Submit<CrossEntropyLoss>(option, in_desc, xb, target_desc, tb,
                                         Flat(DataType::kFloat, m), wb, out_desc, out);
      } else {
        queue().Submit<CrossEntropyLoss>(option, in_desc, xb, target_desc, tb, out_desc, out);
      }
      std::vector<double> want = host.losses;
      if (!none) {
        double sum = 0;
        for (double l : host.losses) sum += l;
        // The mean divides by the total weight, not by the number of positions. In the {2, 5, 3}
        // case two of the six targets are the ignored class 0, so the divisor is w[4] + w[2] +
        // w[1] + w[3].
        want = {reduction == LossReduction::kMean ? sum / host.total_weight : sum};
      }
      // The first tolerance grows with the number of positions, from 16.25 for one to 53.5 for
      // 150, as rounding errors add up in a reduced result.
      ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, out_n), want,
                   16 + count / 4.0, 1e-5);
    }
  }
}

TEST_F(Loss2KernelTest, CrossEntropyLossEdgeCases) {
  const TensorOption in_desc(Shape({2, 3}), DataType::kHalf);
  // Equal scores within a row make each of the three classes equally likely, so a counted target
  // loses ln 3 whichever class it names.
  Buffer xb = UploadAs(DataType::kHalf, {0, 0, 0, 1, 1, 1});
  Buffer tb = UploadAs(DataType::kInt32, {1, 1});
  // Two halves take the same four bytes as one float, so this buffer also holds the single float
  // mean below.
  Buffer out = Scratch(DataType::kHalf, 2);
  CrossEntropyLossOption option;
  // Every target ignored: the mean is 0/0.
  option.reduction_ = LossReduction::kMean;
  // Both targets are class 1, so this removes every position and leaves a total weight of 0.
  option.ignore_index_ = 1;
  queue().Submit<CrossEntropyLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                                   Flat(DataType::kFloat, 1), out);
  EXPECT_TRUE(std::isnan(DownloadAs(DataType::kFloat, out, 1)[0]));
  // Half scores and half losses.
  option.reduction_ = LossReduction::kNone;
  // Class 1 must count again, otherwise both losses below would be 0 instead of ln 3.
  option.ignore_index_ = -100;
  queue().Submit<CrossEntropyLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                                   Flat(DataType::kHalf, 2), out);
  ExpectNearAs(DataType::kHalf, DownloadAs(DataType::kHalf, out, 2), {std::log(3.0), std::log(3.0)},
               2);
  // Half sum of no targets is 0.
  option.reduction_ = LossReduction::kSum;
  // The descriptors alone make the batch empty; the buffers still hold the earlier operands. An
  // empty sum is 0, unlike the mean over no weight.
  queue().Submit<CrossEntropyLoss>(option, TensorOption(Shape({0, 3}), DataType::kHalf), xb,
                                   Flat(DataType::kInt32, 0), tb, Flat(DataType::kHalf, 1), out);
  EXPECT_EQ(DownloadAs(DataType::kHalf, out, 1)[0], 0);
  // Double scores and weights in the row kernel (computed in float), to a double mean.
  {
    // The third target equals the ignore index 0, so three of the four samples count.
    const CrossEntropyCase c = {{4, 1003}, {3, 1002, 0, 500}, true, 0, 0.2f};
    const std::vector<double> x = Values(4 * 1003, -4, 4, 17);
    const std::vector<double> w = Values(1003, 0.5, 2, 19);
    const CrossEntropyHost host = CrossEntropyReference(c, x, w);
    Buffer total = Scratch(DataType::kDouble, 1);
    option.reduction_ = LossReduction::kMean;
    option.ignore_index_ = c.ignore_index;
    option.label_smoothing_ = c.smoothing;
    queue().Submit<CrossEntropyLoss>(option, TensorOption(Shape(c.dims), DataType::kDouble),
                                     UploadAs(DataType::kDouble, x), Flat(DataType::kInt64, 4),
                                     UploadAs(DataType::kInt64, c.targets),
                                     Flat(DataType::kDouble, 1003), UploadAs(DataType::kDouble, w),
                                     Flat(DataType::kDouble, 1), total);
    double sum = 0;
    for (double l : host.losses) sum += l;
    // An absolute tolerance is used because the result is stored as double but carries the
    // rounding of a float computation.
    EXPECT_NEAR(DownloadAs(DataType::kDouble, total, 1)[0], sum / host.total_weight, 1e-5);
    // The same option object serves the checks below, whose targets include class 0; leaving the
    // ignore index at 0 would drop those positions.
    option.ignore_index_ = -100;
    option.label_smoothing_ = 0;
  }
  // Sums over many samples are added in one order: the same bits on every run.
  for (const std::vector<long>& dims : {std::vector<long>{3000, 37}, {40, 9, 300}}) {
    SCOPED_TRACE(::testing::Message() << "dims " << dims.size());
    // Dividing by the class count leaves the number of positions: 3000 for {3000, 37} and 40 * 300
    // = 12000 for {40, 9, 300}.
    const size_t count = Numel(dims) / dims[1];
    const TensorOption scores(Shape(dims), DataType::kFloat);
    Buffer many = UploadAs(DataType::kFloat, Values(Numel(dims), -8, 8, 3));
    std::vector<double> targets(count);
    // The classes 0 to 8 are valid for both shapes, which have 37 and 9 classes, so every position
    // adds to the sum.
    for (size_t i = 0; i < count; ++i) targets[i] = i % 9;
    Buffer many_targets = UploadAs(DataType::kInt32, targets);
    Buffer total = Scratch(DataType::kFloat, 1);
    for (LossReduction reduction : {LossReduction::kSum, LossReduction::kMean}) {
      option.reduction_ = reduction;
      // The raw bits are compared instead of the float values, so a difference in the last place
      // fails the check.
      std::vector<uint32_t> bits;
      for (int run = 0; run < 3; ++run) {
        queue().Submit<CrossEntropyLoss>(option, scores, many, Flat(DataType::kInt32, count),
                                         many_targets, Flat(DataType::kFloat, 1), total);
        bits.push_back(Download<uint32_t>(total, 1)[0]);
      }
      EXPECT_EQ(bits[0], bits[1]);
      EXPECT_EQ(bits[0], bits[2]);
    }
  }
  // Refusals of operands that the device would address outside their memory.
  option.reduction_ = LossReduction::kNone;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<CrossEntropyLoss>(option, in_desc, xb, Flat(DataType::kInt32, 3), tb,
                                         Flat(DataType::kHalf, 2), out);
      },
      "CrossEntropyLoss target has 3 elements, expected 2!");
  ExpectRuntimeErrorWith(
      [&] {
        // The scores buffer merely fills the weight's place; the refusal rests on the descriptor,
        // which has 2 elements for 3 classes.
        queue().Submit<CrossEntropyLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                                         Flat(DataType::kHalf, 2), xb, Flat(DataType::kHalf, 2),
                                         out);
      },
      "CrossEntropyLoss weight must be 1-D with at least 3 elements!");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<CrossEntropyLoss>(option, in_desc, xb, Flat(DataType::kInt32, 2), tb,
                                         Flat(DataType::kHalf, 1), out);
      },
      "CrossEntropyLoss output has 1 elements, expected 2!");
}

// ---- binary cross entropy ----------------------------------------------------------------------

// -w * (t ln p + (1 - t) ln(1 - p)), each logarithm's argument clamped to at least 1e-12.
double BceReference(double p, double t, double w) {
  // This is the float nearest to 1e-12 widened to double, so that the host clamps at the value a
  // float computation would use. The clamp also keeps both logarithms finite: at p = 1 and t = 1
  // the second term is 0 * ln(1e-12) = 0, where an unclamped 0 * -infinity would be NaN.
  const double eps = static_cast<double>(1e-12f);
  return -w * (t * std::log(std::max(p, eps)) + (1 - t) * std::log(std::max(1 - p, eps)));
}

TEST_F(Loss2KernelTest, BCELossMatchesTheHost) {
  for (size_t n : {1, 2, 3, 5, 7, 1000}) {
    // The range stays away from 0 and 1, so the clamp does not act here; the edge-case test covers
    // the bounds.
    const std::vector<double> p = Values(n, 0.01, 0.99, 3 + n);
    const std::vector<double> t = Values(n, 0, 1, 7 + n);
    const std::vector<double> w = Values(n, 0, 2, 9 + n);
    for (bool weighted : {false, true}) {
      for (LossReduction reduction : kReductions) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " weighted " << weighted << " reduction "
                                          << static_cast<int>(reduction));
        std::vector<double> want;
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
          // The operands are rounded to float first, because the device receives them in that
          // type.
          want.push_back(BceReference(CastTo(DataType::kFloat, p[i]),
                                      CastTo(DataType::kFloat, t[i]),
                                      weighted ? CastTo(DataType::kFloat, w[i]) : 1));
          sum += want.back();
        }
        // The mean divides by the element count even when weighted, unlike cross entropy. From
        // here on the size of want, n or 1, also sets the size of the output buffer and its
        // descriptor.
        if (reduction == LossReduction::kMean) want = {sum / static_cast<double>(n)};
        if (reduction == LossReduction::kSum) want = {sum};
        Buffer pb = UploadAs(DataType::kFloat, p);
        Buffer tb = UploadAs(DataType::kFloat, t);
        Buffer wb = UploadAs(DataType::kFloat, w);
        Buffer out = Scratch(DataType::kFloat, want.size());
        BCELossOption option;
        option.reduction_ = reduction;
        if (weighted) {
          queue().Submit<BCELoss>(option, Flat(DataType::kFloat, n), pb, Flat(DataType::kFloat, n),
                                  tb, Flat(DataType::kFloat, n), wb,
                                  Flat(DataType::kFloat, want.size()), out);
        } else {
          queue().Submit<BCELoss>(option, Flat(DataType::kFloat, n), pb, Flat(DataType::kFloat, n),
                                  tb, Flat(DataType::kFloat, want.size()), out);
        }
        // The allowance grows with n because a reduced result adds up n rounded terms: 133 for
        // 1000 elements.
        ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, want.size()), want,
                     8 + n / 8.0, 1e-6);
      }
    }
  }
}

TEST_F(Loss2KernelTest, BCELossEdgeCases) {
  // Probabilities on the bounds stay finite, and a term whose factor is 0 adds nothing; a soft
  // label of 0.5 at 0.5 gives ln 2. Half data with integer targets.
  const std::vector<double> p = {0, 0, 1, 1, 0.5};
  const std::vector<double> t = {1, 0, 0, 1, 0.5};
  // About 27.63, the loss of a probability on the wrong bound: 0 for a target of 1, or 1 for a
  // target of 0.
  const double big = -std::log(static_cast<double>(1e-12f));
  Buffer pb = UploadAs(DataType::kFloat, p);
  Buffer tb = UploadAs(DataType::kFloat, t);
  Buffer out = Scratch(DataType::kFloat, 5);
  // The reduction keeps its default until the empty mean below; until then the outputs have one
  // loss per element.
  BCELossOption option;
  queue().Submit<BCELoss>(option, Flat(DataType::kFloat, 5), pb, Flat(DataType::kFloat, 5), tb,
                          Flat(DataType::kFloat, 5), out);
  ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, 5),
               {big, 0, big, 0, std::log(2.0)}, 8);
  // These probabilities are exact in half, so the inputs add no rounding error. The targets 1, 1,
  // 0 give -ln 0.25, -ln 0.75 and -ln(1 - 0.5).
  Buffer ph = UploadAs(DataType::kHalf, {0.25, 0.75, 0.5});
  Buffer ti = UploadAs(DataType::kInt32, {1, 1, 0});
  Buffer oh = Scratch(DataType::kHalf, 3);
  queue().Submit<BCELoss>(option, Flat(DataType::kHalf, 3), ph, Flat(DataType::kInt32, 3), ti,
                          Flat(DataType::kHalf, 3), oh);
  ExpectNearAs(DataType::kHalf, DownloadAs(DataType::kHalf, oh, 3),
               {std::log(4.0), std::log(4.0 / 3), std::log(2.0)}, 2);
  // The mean of no elements is 0/0.
  option.reduction_ = LossReduction::kMean;
  queue().Submit<BCELoss>(option, Flat(DataType::kFloat, 0), pb, Flat(DataType::kFloat, 0), tb,
                          Flat(DataType::kFloat, 1), out);
  EXPECT_TRUE(std::isnan(DownloadAs(DataType::kFloat, out, 1)[0]));
  ExpectRuntimeErrorWith(
      [&] {
        // The reduction is still the mean, so the one-element output is valid and the weight's
        // size is the operand at fault.
        queue().Submit<BCELoss>(option, Flat(DataType::kFloat, 5), pb, Flat(DataType::kFloat, 5),
                                tb, Flat(DataType::kFloat, 4), pb, Flat(DataType::kFloat, 1), out);
      },
      "BCELoss weight has 4 elements, expected 5!");
}

// ---- binary cross entropy with logits ----------------------------------------------------------

// w * (q * t * softplus(-x) + (1 - t) * softplus(x)): -ln sigmoid(x) = softplus(-x).
double BceWithLogitsReference(double x, double t, double w, double q) {
  // The exponent is never positive, so large logits cannot overflow: z = 1000 gives 1000. For z =
  // -40 the result is about 4.2e-18, which log1p keeps, whereas ln(1 + e^-40) computed directly
  // would round to 0.
  auto softplus = [](double z) { return std::max(z, 0.0) + std::log1p(std::exp(-std::fabs(z))); };
  // The positive weight q scales the target's share alone. With x = 0, t = 0.5, w = 1 and q = 3
  // the loss is 1.5 ln 2 + 0.5 ln 2 = 2 ln 2.
  return w * (q * t * softplus(-x) + (1 - t) * softplus(x));
}

// Logits far beyond where the sigmoid rounds to 0 or 1 keep their exact losses.
TEST_F(Loss2KernelTest, BCEWithLogitsLossMatchesTheHost) {
  for (size_t n : {1, 3, 5, 1000}) {
    std::vector<double> x = Values(n, -30, 30, 3 + n);
    // A single element tests a logit of exactly 0; longer inputs start with 40, where a float
    // sigmoid rounds to 1.
    x[0] = n == 1 ? 0 : 40;
    const std::vector<double> t = Values(n, 0, 1, 7 + n);
    const std::vector<double> w = Values(n, 0, 2, 9 + n);
    const std::vector<double> q = Values(n, 0.5, 3, 13 + n);
    for (int operands : {2, 3, 4}) {  // input and target, then weight, then positive weight
      for (LossReduction reduction : kReductions) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " operands " << operands << " reduction "
                                          << static_cast<int>(reduction));
        std::vector<double> want;
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
          // An operand that is not passed to the kernel counts as a factor of 1 in the reference.
          want.push_back(BceWithLogitsReference(CastTo(DataType::kFloat, x[i]),
                                                CastTo(DataType::kFloat, t[i]),
                                                operands > 2 ? CastTo(DataType::kFloat, w[i]) : 1,
                                                operands > 3 ? CastTo(DataType::kFloat, q[i]) : 1));
          sum += want.back();
        }
        // As for the plain binary loss, the mean divides by n, whatever the weights are.
        if (reduction == LossReduction::kMean) want = {sum / static_cast<double>(n)};
        if (reduction == LossReduction::kSum) want = {sum};
        Buffer xb = UploadAs(DataType::kFloat, x);
        Buffer tb = UploadAs(DataType::kFloat, t);
        Buffer wb = UploadAs(DataType::kFloat, w);
        Buffer qb = UploadAs(DataType::kFloat, q);
        Buffer out = Scratch(DataType::kFloat, want.size());
        const TensorOption desc = Flat(DataType::kFloat, n);
        const TensorOption out_desc = Flat(DataType::kFloat, want.size());
        BCEWithLogitsLossOption option;
        option.reduction_ = reduction;
        // The optional operands are positional, so a positive weight is passed only together with
        // a weight.
        if (operands == 2) {
          queue().Submit<BCEWithLogitsLoss>(option, desc, xb, desc, tb, out_desc, out);
        } else if (operands == 3) {
          queue().Submit<BCEWithLogitsLoss>(option, desc, xb, desc, tb, desc, wb, out_desc, out);
        } else {
          queue().Submit<BCEWithLogitsLoss>(option, desc, xb, desc, tb, desc, wb, desc, qb,
                                            out_desc, out);
        }
        ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, want.size()), want,
                     16 + n / 8.0, 1e-6);
      }
    }
  }
}

TEST_F(Loss2KernelTest, BCEWithLogitsLossEdgeCases) {
  // Half logits and half losses; a logit of 0 gives ln 2 for either target.
  Buffer xb = UploadAs(DataType::kHalf, {0, 0, 2, -2});
  Buffer tb = UploadAs(DataType::kInt32, {0, 1, 1, 1});
  Buffer out = Scratch(DataType::kHalf, 4);
  BCEWithLogitsLossOption option;
  queue().Submit<BCEWithLogitsLoss>(option, Flat(DataType::kHalf, 4), xb, Flat(DataType::kInt32, 4),
                                    tb, Flat(DataType::kHalf, 4), out);
  ExpectNearAs(
      DataType::kHalf, DownloadAs(DataType::kHalf, out, 4),
      {std::log(2.0), std::log(2.0), std::log1p(std::exp(-2.0)), std::log1p(std::exp(2.0))}, 2);
  ExpectRuntimeErrorWith(
      [&] {
        // The logits buffer fills both weight places. The weight's descriptor has the right size,
        // so the check reaches the positive weight, whose descriptor is one element short.
        queue().Submit<BCEWithLogitsLoss>(option, Flat(DataType::kHalf, 4), xb,
                                          Flat(DataType::kInt32, 4), tb, Flat(DataType::kHalf, 4),
                                          xb, Flat(DataType::kHalf, 3), xb,
                                          Flat(DataType::kHalf, 4), out);
      },
      "BCEWithLogitsLoss pos weight has 3 elements, expected 4!");
}

// ---- binary cross entropy backward -------------------------------------------------------------

// g * (p - t) / max(p - p^2, 1e-12) * w, over n for the mean; a reduced loss has one gradient.
TEST_F(Loss2KernelTest, BinaryCrossEntropyBackwardMatchesTheHost) {
  for (size_t n : {1, 5, 1000}) {
    std::vector<double> p = Values(n, 0.01, 0.99, 3 + n);
    // At p = 1 the product p - p^2 is 0 and the floor takes over, so the gradient becomes g * (1 -
    // t) * 1e12, large but finite. With one element, p = 0.5 gives the ordinary divisor 0.25.
    p[0] = n == 1 ? 0.5 : 1;  // s floored to 1e-12
    const std::vector<double> t = Values(n, 0, 1, 7 + n);
    const std::vector<double> w = Values(n, 0, 2, 9 + n);
    const std::vector<double> g = Values(n, -2, 2, 11 + n);
    for (bool weighted : {false, true}) {
      for (LossReduction reduction : kReductions) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " weighted " << weighted << " reduction "
                                          << static_cast<int>(reduction));
        const bool none = reduction == LossReduction::kNone;
        std::vector<double> want;
        for (size_t i = 0; i < n; ++i) {
          const double pi = CastTo(DataType::kFloat, p[i]);
          const double s = std::max(pi - pi * pi, static_cast<double>(1e-12f));
          // Without reduction each element has its own incoming gradient; for the mean and the
          // sum, element 0 applies to all of them.
          double d =
              CastTo(DataType::kFloat, g[none ? i : 0]) * (pi - CastTo(DataType::kFloat, t[i])) / s;
          if (weighted) d *= CastTo(DataType::kFloat, w[i]);
          if (reduction == LossReduction::kMean) d /= static_cast<double>(n);
          want.push_back(d);
        }
        // All n different gradients are uploaded even for a reduced loss, so a kernel that used
        // more than the first one there would miss the expected values.
        Buffer gb = UploadAs(DataType::kFloat, g);
        Buffer pb = UploadAs(DataType::kFloat, p);
        Buffer tb = UploadAs(DataType::kFloat, t);
        // Here a missing weight is an empty buffer in the same argument list, with its descriptor
        // still passed, where the forward losses leave out both arguments.
        Buffer wb = weighted ? UploadAs(DataType::kFloat, w) : Buffer();
        Buffer out = Scratch(DataType::kFloat, n);
        const TensorOption desc = Flat(DataType::kFloat, n);
        BinaryCrossEntropyBackwardOption option;
        option.reduction_ = reduction;
        queue().Submit<BinaryCrossEntropyBackward>(option, desc, gb, desc, pb, desc, tb, desc, wb,
                                                   desc, out);
        ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, n), want, 8, 1e-6);
      }
    }
  }
}

TEST_F(Loss2KernelTest, BinaryCrossEntropyBackwardEdgeCases) {
  // Half operands are computed in float; p = 0.5 gives -2g for t = 1 and 2g for t = 0.
  Buffer gb = UploadAs(DataType::kHalf, {3, 3, 3});
  Buffer pb = UploadAs(DataType::kHalf, {0.5, 0.5, 0.25});
  Buffer tb = UploadAs(DataType::kHalf, {1, 0, 0.25});
  Buffer out = Scratch(DataType::kHalf, 3);
  const TensorOption desc = Flat(DataType::kHalf, 3);
  BinaryCrossEntropyBackwardOption option;
  queue().Submit<BinaryCrossEntropyBackward>(option, desc, gb, desc, pb, desc, tb, desc, Buffer(),
                                             desc, out);
  // Exact equality is possible because the operands and results are all exactly representable in
  // half.
  EXPECT_EQ(DownloadAs(DataType::kHalf, out, 3), (std::vector<double>{-6, 6, 0}));
  ExpectRuntimeErrorWith(
      [&] {
        // The gradient is the one operand described with 2 elements; the expected 3 matches all
        // the other descriptors.
        queue().Submit<BinaryCrossEntropyBackward>(option, Flat(DataType::kHalf, 2), gb, desc, pb,
                                                   desc, tb, desc, Buffer(), desc, out);
      },
      "BinaryCrossEntropyBackward grad has 2 elements, expected 3!");
}

}  // namespace
}  // namespace mira::testing
