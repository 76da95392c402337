/*
 * Runs the CTC loss kernels, forward and backward, on the device and compares them with a host
 * reference computed in double. MakeOperands turns a case into a host request and matching device
 * buffers, so both sides start from the same rounded log-probabilities. RunForward fills the loss
 * and the alpha table, and RunBackward then takes both from the device, so a forward run with one
 * loss per element has to come first. HostCtc supplies the expected alpha, loss and gradient for
 * one batch element. The remaining tests cover bad lengths and labels, an empty batch and shapes
 * the kernels must refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "data_movement_test_util.h"
#include "mira/kernel/train/loss.h"
#include "mira/util.h"

namespace mira::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ln(sum of e^v), -inf for no terms or only -inf ones.
double LogSumExp(const std::vector<double>& v) {
  // The largest term is factored out so that no exponent is above 0. For {-1000, -1000} the scaled
  // sum is 2 and the result is ln 2 - 1000, whereas adding e^-1000 directly would underflow to 0.
  double m = -kInf;
  for (double x : v) m = std::max(m, x);
  // Without this return the loop below would compute -inf minus -inf, which is NaN.
  if (m == -kInf) return -kInf;
  double s = 0;
  for (double x : v) s += std::exp(x - m);
  return std::log(s) + m;
}

// One CTC request on the host, in double: log-probabilities [T, N, K] and each element's labels
// and input length.
struct CtcRequest {
  long t, n, k;
  int blank;
  std::vector<double> lp;  // [T, N, K], as float holds them
  // One unpadded list per batch element; its size is that element's target length.
  std::vector<std::vector<long>> labels;
  std::vector<long> input_lengths;

  // Time is the outermost axis and class the innermost. With n = 3 and k = 5, Lp(2, 1, 4) reads
  // entry (2 * 3 + 1) * 5 + 4 = 39.
  double Lp(long time, long b, long c) const { return lp[(time * n + b) * k + c]; }
};

// The alpha table [T, 2L + 1] of element b (the textbook recursion), its loss and the gradient
// [T, K] of that loss with respect to the log-probabilities (alpha-beta, as torch defines it).
struct CtcHost {
  // Log values, indexed by time and then by position. Rows at or past the element's input length
  // stay -inf.
  std::vector<std::vector<double>> alpha;
  // Minus the log of the summed probability of all alignments; +inf when the labels cannot be
  // aligned.
  double nll;
  // Rows at or past the input length stay 0.
  std::vector<double> grad;
};

// Fills alpha forwards in time, takes the loss from its last row, fills beta backwards, and joins
// both tables with the loss into the gradient. The input length must lie between 0 and r.t, since
// it bounds the rows written here.
CtcHost HostCtc(const CtcRequest& r, long b) {
  const std::vector<long>& l = r.labels[b];
  const long tb = r.input_lengths[b];
  const long w = 2 * static_cast<long>(l.size()) + 1;
  // Puts a blank before, between and after the labels: even positions are blanks and odd position
  // s is label (s - 1) / 2. Labels {1, 2, 2} with blank 0 give 0 1 0 2 0 2 0, so w is 7.
  auto ext = [&](long s) { return s % 2 == 0 ? static_cast<long>(r.blank) : l[(s - 1) / 2]; };
  CtcHost h;
  h.alpha.assign(r.t, std::vector<double>(w, -kInf));
  std::vector<std::vector<double>> beta(r.t, std::vector<double>(w, -kInf));
  h.grad.assign(r.t * r.k, 0.0);
  // With no time steps, an empty label list has one alignment of probability 1, hence loss 0, and
  // any other list has none. The gradient stays 0 in both cases. Returning here also keeps tb - 1
  // from becoming a negative index below.
  if (tb == 0) {
    h.nll = l.empty() ? 0 : kInf;
    return h;
  }
  // An alignment may start on the leading blank or on the first label, so the other positions of
  // row 0 keep -inf.
  h.alpha[0][0] = r.Lp(0, b, r.blank);
  if (w > 1) h.alpha[0][1] = r.Lp(0, b, ext(1));
  for (long t = 1; t < tb; ++t) {
    for (long s = 0; s < w; ++s) {
      std::vector<double> terms = {h.alpha[t - 1][s]};
      if (s >= 1) terms.push_back(h.alpha[t - 1][s - 1]);
      // A step may skip one position if that position is a blank between two different labels. The
      // comparison covers both bans: two even positions are both blank, so a label is never
      // skipped, and equal labels need the blank between them. In {1, 2, 2}, position 3 is
      // reachable from 1, but 5 is not reachable from 3.
      if (s >= 2 && ext(s) != ext(s - 2)) terms.push_back(h.alpha[t - 1][s - 2]);
      h.alpha[t][s] = LogSumExp(terms) + r.Lp(t, b, ext(s));
    }
  }
  // An alignment may end on the trailing blank or on the last label. An empty label list has just
  // the one blank position, so the second end is added conditionally.
  std::vector<double> ends = {h.alpha[tb - 1][w - 1]};
  if (w > 1) ends.push_back(h.alpha[tb - 1][w - 2]);
  h.nll = -LogSumExp(ends);
  // Beta counts the emission of its own time step, as alpha does, so their sum holds that
  // log-probability twice. The gradient formula below takes one of them out again.
  beta[tb - 1][w - 1] = r.Lp(tb - 1, b, r.blank);
  if (w > 1) beta[tb - 1][w - 2] = r.Lp(tb - 1, b, ext(w - 2));
  for (long t = tb - 2; t >= 0; --t) {
    for (long s = 0; s < w; ++s) {
      std::vector<double> terms = {beta[t + 1][s]};
      if (s + 1 < w) terms.push_back(beta[t + 1][s + 1]);
      // The mirror image of the alpha skip rule; the two must agree, or the tables would describe
      // different sets of alignments.
      if (s + 2 < w && ext(s) != ext(s + 2)) terms.push_back(beta[t + 1][s + 2]);
      beta[t][s] = LogSumExp(terms) + r.Lp(t, b, ext(s));
    }
  }
  for (long t = 0; t < tb; ++t) {
    for (long c = 0; c < r.k; ++c) {
      std::vector<double> mass;
      for (long s = 0; s < w; ++s) {
        // A class can stand at several positions: for {1, 2, 2}, class 2 collects positions 3 and
        // 5, and the blank collects all four even ones.
        if (ext(s) == c) mass.push_back(h.alpha[t][s] + beta[t][s]);
      }
      const double q = r.Lp(t, b, c);
      // The second exponential is the share of the total alignment probability that emits c at
      // time t. A class absent from the labels has an empty mass, so its share is 0 and exp(q)
      // remains. If the loss is +inf, the exponent is -inf plus +inf and the whole row becomes
      // NaN.
      h.grad[t * r.k + c] = std::exp(q) - std::exp(LogSumExp(mass) + h.nll - q);
    }
  }
  return h;
}

// Log-probabilities: a log-softmax over the classes of seeded values, as `type` holds them.
std::vector<double> LogProbs(long t, long n, long k, unsigned seed,
                             DataType type = DataType::kFloat) {
  std::vector<double> raw = SampleValues(DataType::kFloat, t * n * k, seed);
  std::vector<double> lp(raw.size());
  for (long row = 0; row < t * n; ++row) {
    // Each run of k values is one time step of one element and is normalised by itself, so its
    // exponentials sum to 1 up to the rounding done by the cast.
    const std::vector<double> v(raw.begin() + row * k, raw.begin() + (row + 1) * k);
    const double norm = LogSumExp(v);
    for (long c = 0; c < k; ++c) lp[row * k + c] = CastTo(type, v[c] - norm);
  }
  return lp;
}

struct CtcCase {
  const char* what;
  long t, n, k;
  int blank;
  // Labels and input lengths need one entry per batch element, n in all.
  std::vector<std::vector<long>> labels;
  std::vector<long> input_lengths;
  bool one_d_targets;      // all labels one after another instead of padded rows
  bool single_sequence;    // log-probabilities [T, K]
};

// The half-precision test picks the first and the last entry, so those two must keep finite losses
// for its tolerance to work.
const std::vector<CtcCase>& Cases() {
  // In the impossible alignments case, {} with 0 steps costs 0, {2} with 0 steps is infinite, and
  // {1, 1} with 2 steps is infinite too because the repeat needs a blank and so 3 steps. In the
  // large batch, {4, 4} gets exactly those 3 steps, and the 33 labels of its first element give 67
  // positions.
  static const std::vector<CtcCase> cases = {
      {"padded rows", 6, 3, 5, 0, {{1, 2, 2}, {3}, {4, 1}}, {6, 4, 5}, false, false},
      {"labels one after another", 7, 4, 6, 0, {{1, 1}, {}, {2, 3, 4}, {5}}, {7, 3, 6, 2}, true,
       false},
      {"one sequence", 9, 1, 4, 0, {{3, 1, 3}}, {9}, true, true},
      {"empty inputs and impossible alignments", 5, 4, 4, 0, {{}, {2}, {1, 1}, {2, 3}},
       {0, 0, 2, 5}, false, false},
      // More elements than the mean's eight rows, a blank other than 0, an odd class count
      // and more positions than one work-group of 64 items.
      {"large batch", 40, 11, 7, 6,
       {{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5,
         0, 1, 2},
        {1}, {2, 2, 2}, {}, {3, 4}, {5, 0, 5}, {1, 2, 3, 4}, {0}, {4, 4}, {2, 1, 0}, {3}},
       {40, 1, 30, 17, 40, 12, 25, 9, 3, 33, 40}, false, false},
  };
  return cases;
}

// The device operands of one case.
struct CtcOperands {
  CtcRequest request;
  TensorOption lp_option, target_option, lengths_option;
  Buffer lp, target, input_lengths, target_lengths;
  // s is the last extent of the target tensor, and alpha_width is 2 * s + 1. An element with fewer
  // labels uses only the first 2L + 1 columns of its alpha rows.
  long s, alpha_width;
};

CtcOperands MakeOperands(const CtcCase& c, DataType target_type, DataType length_type,
                         DataType lp_type = DataType::kFloat) {
  CtcOperands o;
  // LogProbs has already rounded to lp_type, so the host reference reads the very values uploaded
  // below, also for half.
  o.request = {c.t,      c.n,     c.k, c.blank, LogProbs(c.t, c.n, c.k, 7, lp_type),
               c.labels, c.input_lengths};
  std::vector<double> targets, lengths(c.labels.size());
  size_t longest = 0;
  for (const auto& l : c.labels) longest = std::max(longest, l.size());
  for (size_t b = 0; b < c.labels.size(); ++b) {
    lengths[b] = static_cast<double>(c.labels[b].size());
    std::vector<double> row(c.labels[b].begin(), c.labels[b].end());
    if (!c.one_d_targets) row.resize(longest, 1);  // padding past L_b is never read
    targets.insert(targets.end(), row.begin(), row.end());
  }
  // Keeps the uploaded vector from being empty when no element has a label; 1-D targets then have
  // extent 1.
  if (targets.empty()) targets.push_back(0);
  // The first case pads to rows of 3, so s is 3 and alpha has 7 columns. The second joins its
  // lists into 6 labels, so s is 6 and alpha has 13 columns although the longest list has 3.
  o.s = c.one_d_targets ? static_cast<long>(targets.size()) : static_cast<long>(longest);
  o.alpha_width = 2 * o.s + 1;
  // The single-sequence form drops the batch axis from the shape alone; with n equal to 1 the data
  // are laid out the same.
  o.lp_option = c.single_sequence ? TensorOption(Shape({c.t, c.k}), lp_type)
                                  : TensorOption(Shape({c.t, c.n, c.k}), lp_type);
  o.target_option = c.one_d_targets ? TensorOption(Shape({o.s}), target_type)
                                    : TensorOption(Shape({c.n, o.s}), target_type);
  o.lengths_option = TensorOption(Shape({c.n}), length_type);
  o.lp = KernelTest::UploadAs(lp_type, o.request.lp);
  o.target = KernelTest::UploadAs(target_type, targets);
  o.input_lengths = KernelTest::UploadAs(
      length_type, std::vector<double>(c.input_lengths.begin(), c.input_lengths.end()));
  o.target_lengths = KernelTest::UploadAs(length_type, lengths);
  return o;
}

class CtcLossKernelTest : public KernelTest {
 public:
  struct Forward {
    // Holds one value more than the kernel's output; the last is the spare entry behind it.
    std::vector<double> loss;
    Buffer alpha, nll;
    TensorOption alpha_option;
  };

  static Forward RunForward(const CtcOperands& o, LossReduction reduction) {
    const long n = o.request.n;
    Forward f;
    f.alpha_option = TensorOption(Shape({n, o.request.t, o.alpha_width}), DataType::kFloat);
    f.alpha = Scratch(DataType::kFloat, n * o.request.t * o.alpha_width);
    // A reduction leaves one loss for the whole batch, while alpha keeps a table per element in
    // either mode.
    const long outputs = reduction == LossReduction::kNone ? n : 1;
    // The extra entry lies outside the shape given to the kernel. It should still hold the scratch
    // value afterwards, which exposes a write past the end.
    f.nll = Scratch(DataType::kFloat, outputs + 1);
    CTCLossOption option;
    option.reduction_ = reduction;
    option.blank_ = o.request.blank;
    // Callers download the table through f.alpha later, so this copy has to name the same device
    // memory.
    Buffer alpha = f.alpha;
    queue().Submit<CTCLoss>(option, o.lp_option, o.lp, o.target_option, o.target, o.lengths_option,
                            o.input_lengths, o.lengths_option, o.target_lengths, f.alpha_option,
                            alpha, TensorOption(Shape({outputs}), DataType::kFloat), f.nll);
    f.loss = DownloadAs(DataType::kFloat, f.nll, outputs + 1);
    return f;
  }

  // f must come from a run with LossReduction::kNone, whatever reduction is passed here: its
  // losses are bound with shape [n], and a reduced run has just one. grad_out likewise holds n
  // values, also for the reduced forms.
  static std::vector<double> RunBackward(const CtcOperands& o, const Forward& f,
                                         LossReduction reduction, bool zero_infinity,
                                         const std::vector<double>& grad_out) {
    const long n = o.request.n;
    CTCLossBackwardOption option;
    option.reduction_ = reduction;
    option.blank_ = o.request.blank;
    option.zero_infinity_ = zero_infinity;
    // Working space of the same shape as alpha; its contents are not read back.
    Buffer beta = Scratch(DataType::kFloat, n * o.request.t * o.alpha_width);
    const size_t count = o.request.t * n * o.request.k;
    // The gradient is bound as float even when the log-probabilities are half.
    Buffer grad = Scratch(DataType::kFloat, count + 1);
    const TensorOption per_element(Shape({n}), DataType::kFloat);
    queue().Submit<CTCLossBackward>(option, per_element, UploadAs(DataType::kFloat, grad_out),
                                    o.lp_option, o.lp, o.target_option, o.target,
                                    o.lengths_option, o.input_lengths, o.lengths_option,
                                    o.target_lengths, per_element, f.nll, f.alpha_option, f.alpha,
                                    f.alpha_option, beta,
                                    TensorOption(o.lp_option.shape_, DataType::kFloat), grad);
    return DownloadAs(DataType::kFloat, grad, count + 1);
  }
};

// The tolerance is absolute near 0 and relative for large values: with tol 1e-5, a wanted 99
// allows 1e-3. NaN must meet NaN, and an infinity must match in sign, because a difference of such
// values could not be compared with a tolerance.
void ExpectClose(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i << ": " << got[i];
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(got[i], want[i]) << "at " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << "at " << i;
    }
  }
}

// Losses of every reduction, the alpha table, and the gradient of each reduction (from the
// device's own alpha table and losses), in both memory variants, against the host.
TEST_F(CtcLossKernelTest, MatchesHostReference) {
  for (const CtcCase& c : Cases()) {
    for (bool small_local : {false, true}) {
      SCOPED_TRACE(MakeMessage(c.what, small_local ? ", tables in global memory" : ""));
            // Below every table here: the working tables stay in global memory.
      std::unique_ptr<LocalMemoryLimit> limit;
      if (small_local) limit = std::make_unique<LocalMemoryLimit>(64);
      // The label type changes along with the memory variant, which covers both integer types
      // without another loop.
      const CtcOperands o =
          MakeOperands(c, small_local ? DataType::kInt32 : DataType::kInt64, DataType::kInt64);
      std::vector<CtcHost> host;
      // Starting from -inf also states what is wanted in unused cells: rows past the input length
      // and columns past 2L + 1. In the first case {3} fills 3 of 7 columns.
      std::vector<double> nll, want_alpha(c.n * c.t * o.alpha_width, -kInf);
      double mean = 0, sum = 0;
      for (long b = 0; b < c.n; ++b) {
        host.push_back(HostCtc(o.request, b));
        nll.push_back(host.back().nll);
        sum += host.back().nll;
        // Each loss is divided by its label count and then by the batch size, so three labels in a
        // batch of 3 give nll / 9. The lower bound of 1 avoids a division by 0 for an empty list.
        mean += host.back().nll / std::max<double>(1, c.labels[b].size()) / c.n;
        for (long t = 0; t < c.t; ++t) {
          for (size_t s = 0; s < host.back().alpha[t].size(); ++s) {
            // Alpha has the batch as its outermost axis, unlike the log-probabilities, where time
            // comes first.
            want_alpha[(b * c.t + t) * o.alpha_width + s] = host.back().alpha[t][s];
          }
        }
      }
      const Forward none = RunForward(o, LossReduction::kNone);
      ExpectClose(std::vector<double>(none.loss.begin(), none.loss.begin() + c.n), nll, 1e-5);
      EXPECT_EQ(none.loss.back(), ScratchValue(DataType::kFloat));
      ExpectClose(DownloadAs(DataType::kFloat, none.alpha, want_alpha.size()), want_alpha, 1e-5);
      ExpectClose({RunForward(o, LossReduction::kMean).loss[0]}, {mean}, 1e-5);
      ExpectClose({RunForward(o, LossReduction::kSum).loss[0]}, {sum}, 1e-5);

      const std::vector<double> g = SampleValues(DataType::kFloat, c.n, 3, 0, 0.25);
      for (LossReduction reduction : {LossReduction::kNone, LossReduction::kMean,
                                      LossReduction::kSum}) {
        // Zero infinity once per reduced form: each flag value builds its own programs.
        for (bool zero_infinity : {reduction != LossReduction::kNone}) {
          SCOPED_TRACE(MakeMessage("reduction ", static_cast<int>(reduction), " zero_infinity ",
                                   zero_infinity));
          // Reduced losses take one upstream value, handed to every element.
          const std::vector<double> upstream =
              reduction == LossReduction::kNone ? g : std::vector<double>(c.n, g[0]);
          std::vector<double> want(c.t * c.n * c.k + 1, 0.0);
          for (long b = 0; b < c.n; ++b) {
            double scale = upstream[b];
            // The derivative of the mean carries the same divisors as the mean itself: the label
            // count, at least 1, and the batch size.
            if (reduction == LossReduction::kMean) {
              scale /= std::max<double>(1, c.labels[b].size()) * c.n;
            }
            for (long t = 0; t < c.t; ++t) {
              for (long k = 0; k < c.k; ++k) {
                double v = host[b].grad[t * c.k + k] * scale;
                // For an impossible alignment the reference gradient can be NaN, which scaling
                // would keep, so 0 is assigned instead. Without the flag the NaN stays and the
                // device has to return NaN too.
                if (zero_infinity && std::isinf(host[b].nll)) v = 0;
                want[(t * c.n + b) * c.k + k] = v;
              }
            }
          }
          // The unreduced forward result serves every reduction, since the gradient of an element
          // needs that element's own loss.
          std::vector<double> grad = RunBackward(o, none, reduction, zero_infinity, upstream);
          // The spare last entry is no part of the gradient, so both sides are set equal before
          // the comparison.
          want.back() = grad.back() = 0;
          ExpectClose(grad, want, 2e-5);
        }
      }
    }
  }
}

// Half log-probabilities are read into float: the losses and gradients of the half values.
TEST_F(CtcLossKernelTest, ReadsHalfLogProbabilities) {
  // The first case is small with blank 0; the last has many positions and blank 6. Neither
  // contains an impossible alignment, so no NaN reaches the comparisons.
  for (const CtcCase& c : {Cases().front(), Cases().back()}) {
    SCOPED_TRACE(c.what);
    const CtcOperands o = MakeOperands(c, DataType::kInt32, DataType::kInt32, DataType::kHalf);
    const Forward f = RunForward(o, LossReduction::kNone);
    const std::vector<double> ones(c.n, 1.0);
    const std::vector<double> grad = RunBackward(o, f, LossReduction::kNone, false, ones);
    for (long b = 0; b < c.n; ++b) {
      const CtcHost host = HostCtc(o.request, b);
      ExpectClose({f.loss[b]}, {host.nll}, 1e-5);
      // The exponent A + nll - lp carries float rounding in proportion to the loss.
      const double tol = 2e-5 + 1e-6 * std::fabs(host.nll);
      for (long t = 0; t < c.t; ++t) {
        for (long k = 0; k < c.k; ++k) {
          EXPECT_NEAR(grad[(t * c.n + b) * c.k + k], host.grad[t * c.k + k], tol);
        }
      }
    }
  }
}

// Lengths and labels live in device memory: whatever they hold, an element that would read or
// write outside an operand reads nothing through them, and gets NaN loss and gradient; the
// other elements are unaffected.
TEST_F(CtcLossKernelTest, LengthsAndLabelsOutsideTheOperandsGiveNaN) {
  const long t = 5, n = 7, k = 4, s = 3;
  for (bool one_d : {false, true}) {
    SCOPED_TRACE(one_d ? "labels one after another" : "padded rows");
    // Element 0 is sound; then an input length past T, a negative one, a target length past
    // S, a negative one, a label past the classes and a negative label.
    std::vector<double> input_lengths = {5, 6, -1, 5, 5, 5, 5};
    // The padded rows hold 3 labels, so 4 is already too long. In the 1-D form element 3 starts at
    // offset 2 + 1 + 1 = 4, where 4 labels would end exactly at the 8th, so a larger length is
    // needed to run past the end.
    std::vector<double> target_lengths = {2, 1, 1, one_d ? 30 : 4, -2, 1, 1};
    std::vector<double> rows = {1, 2, 0, 1, 0, 0, 1, 0, 0, 1, 2, 3,
                                1, 0, 0, 4, 0, 0, -3, 0, 0};
    std::vector<double> flat = {1, 2, 1, 1, 0, 0, 4, -3};
    const std::vector<double>& targets = one_d ? flat : rows;
    const long extent = one_d ? static_cast<long>(flat.size()) : s;
    // Describes element 0 alone, so HostCtc may be called just with b = 0. n must stay 7 all the
    // same, because it sets the stride of the log-probabilities.
    CtcRequest request{t, n, k, 0, LogProbs(t, n, k, 5), {{1, 2}}, {5}};
    const TensorOption lp_option(Shape({t, n, k}), DataType::kFloat);
    const TensorOption target_option =
        one_d ? TensorOption(Shape({extent}), DataType::kInt64)
              : TensorOption(Shape({n, s}), DataType::kInt64);
    const TensorOption lengths_option(Shape({n}), DataType::kInt32);
    // Room for three labels in both forms, even though the 1-D list holds 8.
    const long width = 2 * s + 1;
    const TensorOption alpha_option(Shape({n, t, width}), DataType::kFloat);
    Buffer lp = UploadAs(DataType::kFloat, request.lp);
    Buffer target = UploadAs(DataType::kInt64, targets);
    Buffer in_len = UploadAs(DataType::kInt32, input_lengths);
    Buffer tg_len = UploadAs(DataType::kInt32, target_lengths);
    Buffer alpha = Scratch(DataType::kFloat, n * t * width);
    Buffer loss = Scratch(DataType::kFloat, n);
    // The defaults have to mean blank 0, as in the request, and one loss per element, as the bound
    // shape [n] requires.
    CTCLossOption option;
    queue().Submit<CTCLoss>(option, lp_option, lp, target_option, target, lengths_option, in_len,
                            lengths_option, tg_len, alpha_option, alpha,
                            TensorOption(Shape({n}), DataType::kFloat), loss);
    const std::vector<double> got = DownloadAs(DataType::kFloat, loss, n);
    const double sound = HostCtc(request, 0).nll;
    // The loss is minus the log of a probability, so it is not negative and needs no absolute
    // value here.
    EXPECT_NEAR(got[0], sound, 1e-5 * (1 + sound));
    // With 1-D labels, element 1's label 1 and element 2 starting after it are in range, but
    // element 2's input length is negative.
    for (long b = 1; b < n; ++b) EXPECT_TRUE(std::isnan(got[b])) << b << ": " << got[b];

    Buffer beta = Scratch(DataType::kFloat, n * t * width);
    Buffer grad = Scratch(DataType::kFloat, t * n * k);
    CTCLossBackwardOption backward;
    const TensorOption per_element(Shape({n}), DataType::kFloat);
    // The backward kernel gets the same bad lengths and labels, along with the NaN losses the
    // forward run left for elements 1 to 6.
    queue().Submit<CTCLossBackward>(backward, per_element,
                                    UploadAs(DataType::kFloat, std::vector<double>(n, 1.0)),
                                    lp_option, lp, target_option, target, lengths_option, in_len,
                                    lengths_option, tg_len, per_element, loss, alpha_option, alpha,
                                    alpha_option, beta, lp_option, grad);
    const std::vector<double> g = DownloadAs(DataType::kFloat, grad, t * n * k);
    const CtcHost host = HostCtc(request, 0);
    for (long time = 0; time < t; ++time) {
      for (long c = 0; c < k; ++c) {
        EXPECT_NEAR(g[(time * n) * k + c], host.grad[time * k + c], 2e-5);
        // NaN is wanted at every time step and class of a bad element, not just at the steps its
        // lengths would reach.
        for (long b = 1; b < n; ++b) EXPECT_TRUE(std::isnan(g[(time * n + b) * k + c]));
      }
    }
  }
}

TEST_F(CtcLossKernelTest, EmptyBatch) {
  const TensorOption lp_option(Shape({4, 0, 3}), DataType::kFloat);
  const TensorOption target_option(Shape({0, 2}), DataType::kInt64);
  const TensorOption lengths(Shape({0}), DataType::kInt64);
  const TensorOption alpha_option(Shape({0, 4, 5}), DataType::kFloat);
  for (LossReduction reduction : {LossReduction::kNone, LossReduction::kMean,
                                  LossReduction::kSum}) {
    // One entry is allocated even for the unreduced form, whose output shape is empty, so that an
    // unwanted write can be seen.
    Buffer loss = Scratch(DataType::kFloat, 1);
    Buffer alpha;
    CTCLossOption option;
    option.reduction_ = reduction;
    queue().Submit<CTCLoss>(option, lp_option, Buffer(), target_option, Buffer(), lengths, Buffer(),
                            lengths, Buffer(), alpha_option, alpha,
                            TensorOption(Shape({reduction == LossReduction::kNone ? 0L : 1L}),
                                         DataType::kFloat),
                            loss);
    // With no elements the unreduced form writes nothing, the mean is NaN as 0 / 0 would be, and
    // the sum is 0.
    const double got = DownloadAs(DataType::kFloat, loss, 1)[0];
    if (reduction == LossReduction::kNone) EXPECT_EQ(got, ScratchValue(DataType::kFloat));
    if (reduction == LossReduction::kMean) EXPECT_TRUE(std::isnan(got));
    if (reduction == LossReduction::kSum) EXPECT_EQ(got, 0.0);
  }
  Buffer grad, beta;
  CTCLossBackwardOption backward;
  const TensorOption per_element(Shape({0}), DataType::kFloat);
  // There is no gradient to compare; the call just has to finish without an exception when its
  // buffers are empty.
  queue().Submit<CTCLossBackward>(backward, per_element, Buffer(), lp_option, Buffer(),
                                  target_option, Buffer(), lengths, Buffer(), lengths, Buffer(),
                                  per_element, Buffer(), alpha_option, Buffer(), alpha_option,
                                  beta, lp_option, grad);
}

TEST_F(CtcLossKernelTest, RefusesShapesItCannotAddress) {
  const DataType f = DataType::kFloat;
  const DataType i64 = DataType::kInt64;
  // 4096 values of 8 bytes, 32768 bytes in all, stand in for every operand. That is ample for the
  // small shapes, so those calls fail on their shapes and not on buffer size.
  Buffer big = Scratch(DataType::kInt64, 4096);
  // The accepted combination is {5, 2, 4}, {2, 3}, 2, {2, 5, 7}, 2 with reduction 0; the calls
  // below depart from it to reach one refusal each. The reduction is an int so that values outside
  // the enumeration can be passed.
  auto forward = [&](int reduction, std::vector<long> lp, std::vector<long> targets,
                     long lengths, std::vector<long> alpha, long loss) {
    CTCLossOption option;
    option.reduction_ = static_cast<LossReduction>(reduction);
    queue().Submit<CTCLoss>(option, TensorOption(Shape(lp), f), big, TensorOption(Shape(targets), i64),
                            big, TensorOption(Shape({lengths}), i64), big,
                            TensorOption(Shape({lengths}), i64), big, TensorOption(Shape(alpha), f),
                            big, TensorOption(Shape({loss}), f), big);
  };
  ExpectThrowWith<std::invalid_argument>(
      [&] { forward(3, {5, 2, 4}, {2, 3}, 2, {2, 5, 7}, 2); }, "Unsupport CTCLoss operator type: 3");
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {5, 2, 4}, {3, 3}, 2, {2, 5, 7}, 2); },
      "CTCLoss targets must be [2, S] or [S], got [3, 3]");
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {5, 2, 4}, {2, 3}, 3, {2, 5, 7}, 2); },
      "CTCLoss input_lengths of shape [3], expected [2]");
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {5, 2, 4}, {2, 3}, 2, {2, 4, 7}, 2); },
      "CTCLoss log_alpha must be [2, 5, W] with W at least 1, got [2, 4, 7]");
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {5, 2, 4}, {2, 3}, 2, {2, 5, 7}, 1); },
      "CTCLoss loss has 1 elements, expected 2!");
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {0, 2, 4}, {2, 3}, 2, {2, 0, 7}, 2); },
      "CTCLoss log_probs need at least one time step");
  // 2000 * 2 * 4 floats take 64000 bytes. Alpha would not fit either, so the expected message also
  // fixes that the log-probabilities are tested first.
  ExpectThrowWith<std::runtime_error>(
      [&] { forward(0, {2000, 2, 4}, {2, 3}, 2, {2, 2000, 7}, 2); },
      "CTCLoss log_probs tensor size greater than buffer size: 64000 vs 32768");
  CTCLossBackwardOption backward;
  backward.reduction_ = static_cast<LossReduction>(5);
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        queue().Submit<CTCLossBackward>(
            backward, TensorOption(Shape({2}), f), big, TensorOption(Shape({5, 2, 4}), f), big,
            TensorOption(Shape({2, 3}), i64), big, TensorOption(Shape({2}), i64), big,
            TensorOption(Shape({2}), i64), big, TensorOption(Shape({2}), f), big,
            TensorOption(Shape({2, 5, 7}), f), big, TensorOption(Shape({2, 5, 7}), f), big,
            TensorOption(Shape({5, 2, 4}), f), big);
      },
      "Unsupport CTCLossBackward operator type: 5");
}

}  // namespace
}  // namespace mira::testing
