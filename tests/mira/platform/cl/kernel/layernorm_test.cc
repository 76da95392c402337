/*
 * Checks the LayerNorm, LayerNormBackward and RMSNorm kernels on the shared OpenCL session against
 * references computed on the host. Deterministic samples are uploaded as typed buffers, the kernel
 * is submitted to the session's queue, and its output is read back as doubles and compared within
 * a tolerance chosen by element type. LayerNormOf gives the forward reference for both norms, and
 * its mean and reciprocal deviation also feed BackwardRef and the backward kernel, so an error in
 * the forward kernel cannot hide or cause one in the gradients. Tests that lower the session's
 * local-memory figure do so through a scope object, which puts the old figure back for the tests
 * after them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/train/normalization_backward.h"

namespace mira::testing {
namespace {

// Per-row statistics and results of rows of n elements, in double.
struct LayerNormRef {
  // y has the layout of x; mean and rstd hold one value per row, rstd being 1 / sqrt(variance +
  // eps).
  std::vector<double> y, mean, rstd;
};
// Splits x into consecutive rows of n and normalises each by its own statistics, then applies w
// and b, which are indexed within the row and so shared by all rows. An empty w counts as 1 and an
// empty b as 0. The size of x must be a multiple of n, since a partial last row would keep zeros
// in y. For a row {1, 2, 3} the mean is 2 and the variance 2/3, so with a tiny eps y is about
// {-1.22, 0, 1.22}.
LayerNormRef LayerNormOf(const std::vector<double>& x, size_t n, const std::vector<double>& w,
                         const std::vector<double>& b, double eps, bool rms = false) {
  LayerNormRef ref;
  ref.y.resize(x.size());
  for (size_t r = 0; r < x.size() / n; ++r) {
    const std::vector<double> row(x.begin() + r * n, x.begin() + (r + 1) * n);
    RefMoments moments(row);
    // Moments of an empty vector are all zero, so Centre returns its argument unchanged and Mean
    // gives 0. Only var is then filled, with the mean of the squares, and the shared code below
    // yields x / sqrt(var + eps).
    if (rms) {  // the root mean square about 0
      moments = RefMoments({});
      for (double v : row) moments.var += static_cast<long double>(v) * v / n;
    }
    // eps joins the variance under the root, so a constant row gets a large finite factor, about
    // 316 for an eps of 1e-5, instead of a division by zero.
    const double rstd = static_cast<double>(1 / std::sqrt(moments.var + eps));
    ref.mean.push_back(moments.Mean());
    ref.rstd.push_back(rstd);
    for (size_t i = 0; i < n; ++i) {
      ref.y[r * n + i] = static_cast<double>(moments.Centre(row[i]) * rstd) *
                             (w.empty() ? 1 : w[i]) +
                         (b.empty() ? 0 : b[i]);
    }
  }
  return ref;
}

// One input shape with the axes to normalise over. n is written by hand and must equal the product
// of the extents that axes selects: {2, 3, 4} over {-2, -1} gives 12, and {5, 6} with no axes
// gives 6. The helpers divide the element count by n to get the rows and size the weight and bias
// by it, so a wrong n would break both the reference and the buffers.
struct Case {
  std::vector<long> dims;
  std::vector<int32_t> axes;  // trailing
  size_t n;                   // normalised size
};

// N of 3 (three lanes), 5 (a head element), 1, 768 (several vectors per item), 1030 (head and
// more vectors than items), two normalised axes, and the default last axis; heads of 3 (7), of
// 1 with a prime (13), and 63, 64 and 65 vectors per row about the group's 64 items (255, 257,
// 262), one program serving them all.
const std::vector<Case> kCases = {
    {{4, 3}, {-1}, 3},       {{2, 3, 5}, {-1}, 5},      {{3, 1}, {-1}, 1}, {{2, 768}, {-1}, 768},
    {{3, 1030}, {-1}, 1030}, {{2, 3, 4}, {-2, -1}, 12}, {{5, 6}, {}, 6},   {{3, 7}, {-1}, 7},
    {{2, 13}, {-1}, 13},     {{2, 255}, {-1}, 255},     {{2, 257}, {-1}, 257},
    {{2, 262}, {-1}, 262},
};

// The statistics' type: double for double data, float otherwise.
DataType StatType(DataType type) {
  return type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
}

// Each Check function pairs a device run with its host reference, and the tests choose the shapes,
// types and memory limits.
class LayerNormKernelTest : public KernelTest {
 protected:
  // mean and rstd stay empty unless the run was made with train set.
  struct Run {
    std::vector<double> y, mean, rstd;
  };

  // Layer norm of x with optional weight and bias (empty = absent); statistics when `train`.
  static Run Forward(const Case& c, DataType type, const std::vector<double>& x,
                     const std::vector<double>& w, const std::vector<double>& b, float eps,
                     bool train) {
    const TensorOption desc(Shape(c.dims), type);
    const long n = static_cast<long>(c.n);
    const long rows = static_cast<long>(x.size()) / n;
    const TensorOption param(Shape({n}), type);
    const TensorOption stat(Shape({rows}), StatType(type));
    Buffer in = UploadAs(type, x);
    // A default Buffer stands for an absent operand; its description still gives the n elements it
    // would have.
    Buffer weight = w.empty() ? Buffer() : UploadAs(type, w);
    Buffer bias = b.empty() ? Buffer() : UploadAs(type, b);
    // Filled with a known byte pattern, so an element that the kernel skips differs from the
    // reference instead of showing leftover memory.
    Buffer out = Scratch(type, x.size());
    Buffer mean = Scratch(StatType(type), rows);
    Buffer rstd = Scratch(StatType(type), rows);
    const LayerNormOption option(c.axes, eps);
    Run run;
    // The statistics are requested by passing their descriptions and buffers; the shorter call
    // leaves them out, and the two scratch buffers then go unused.
    if (train) {
      queue().Submit<LayerNorm>(option, desc, in, param, weight, param, bias, desc, out, stat, mean,
                                stat, rstd);
      run.mean = DownloadAs(StatType(type), mean, rows);
      run.rstd = DownloadAs(StatType(type), rstd, rows);
    } else {
      queue().Submit<LayerNorm>(option, desc, in, param, weight, param, bias, desc, out);
    }
    run.y = DownloadAs(type, out, x.size());
    return run;
  }

  static void CheckForward(const Case& c, DataType type) {
    const size_t numel = Numel(c.dims);
    // The offset gives x a mean clearly away from 0, so a missing centring step would show. The
    // seeds differ so that x, w and b hold different sequences and a mix-up between them changes
    // the result.
    const std::vector<double> x = SampleValues(type, numel, 5, 1.5);
    const std::vector<double> w = SampleValues(type, c.n, 9);
    const std::vector<double> b = SampleValues(type, c.n, 13);
    const double ulps = type == DataType::kHalf ? 2 : type == DataType::kDouble ? 16 : 64;
    // Double data is computed in double: float rounding would miss these by far.
    const bool f64 = type == DataType::kDouble;
    // The absolute part decides where the wanted value is 0, as for rows of one element without a
    // bias: one float ulp there is only about 1e-45.
    const double abs = type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 2e-5;
    // One flag drives two choices: the plain run has no weight, no bias and no statistics, while
    // the affine run has all of them.
    for (bool affine : {false, true}) {
      const std::vector<double> ww = affine ? w : std::vector<double>{};
      const std::vector<double> bb = affine ? b : std::vector<double>{};
      // The option holds eps as a float.
      const LayerNormRef ref = LayerNormOf(x, c.n, ww, bb, static_cast<double>(1e-5f));
      const Run run = Forward(c, type, x, ww, bb, 1e-5f, affine);
      ExpectNearAs(type, run.y, ref.y, ulps, abs);
      if (affine) {
        ExpectNearAs(StatType(type), run.mean, ref.mean, 64, f64 ? 1e-15 : 1e-6);
        ExpectNearAs(StatType(type), run.rstd, ref.rstd, 64, f64 ? 1e-14 : 1e-3);
      }
    }
  }

  // A gradient that was not requested stays an empty vector. dx has the layout of x; dw and db
  // have n elements each, summed over the rows.
  struct Grads {
    std::vector<double> dx, dw, db;
  };

  // Gradients with the outputs wanted as flagged; absent ones keep their scratch bytes.
  static Grads Backward(const Case& c, DataType type, const std::vector<double>& dy,
                        const std::vector<double>& x, const LayerNormRef& stats,
                        const std::vector<double>& w, bool want_dx, bool want_dw, bool want_db) {
    const TensorOption desc(Shape(c.dims), type);
    const long n = static_cast<long>(c.n);
    const long rows = static_cast<long>(x.size()) / n;
    const TensorOption param(Shape({n}), type);
    const TensorOption stat(Shape({rows}), StatType(type));
    Buffer grad = UploadAs(type, dy);
    Buffer in = UploadAs(type, x);
    // Statistics go up in their own type, so for half data these two buffers hold floats while the
    // others hold halves.
    Buffer mean = UploadAs(StatType(type), stats.mean);
    Buffer rstd = UploadAs(StatType(type), stats.rstd);
    Buffer weight = w.empty() ? Buffer() : UploadAs(type, w);
    // The bias is only added to the output, so no gradient depends on its values and zeros serve
    // for every case.
    Buffer bias = UploadAs(type, std::vector<double>(c.n, 0.0));
    Buffer dx = want_dx ? Scratch(type, x.size()) : Buffer();
    Buffer dw = want_dw ? Scratch(type, c.n) : Buffer();
    Buffer db = want_db ? Scratch(type, c.n) : Buffer();
    queue().Submit<LayerNormBackward>(LayerNormBackwardOption(c.axes), desc, grad, desc, in, stat,
                                      mean, stat, rstd, param, weight, param, bias, desc, dx, param,
                                      dw, param, db);
    Grads grads;
    if (want_dx) grads.dx = DownloadAs(type, dx, x.size());
    if (want_dw) grads.dw = DownloadAs(type, dw, c.n);
    if (want_db) grads.db = DownloadAs(type, db, c.n);
    return grads;
  }

  // Chain rule through y = w * xhat + b with xhat = (x - mean) * rstd, where mean and rstd
  // themselves depend on every element of the row. For x = {1, 3}, mean 2, rstd 1, no weight and
  // dy = {1, 0}: xhat is {-1, 1}, sum_g is 1 and sum_gx is -1, so both elements of dx are 0. That
  // fits, as two distinct elements normalise to -1 and 1 wherever they lie when eps is negligible.
  static Grads BackwardRef(size_t n, const std::vector<double>& dy, const std::vector<double>& x,
                           const LayerNormRef& stats, const std::vector<double>& w) {
    // The sized vectors start at zero, which the += into dw and db relies on.
    Grads ref{std::vector<double>(x.size()), std::vector<double>(n), std::vector<double>(n)};
    for (size_t r = 0; r < x.size() / n; ++r) {
      // Both sums must cover the whole row before any dx of it can be formed, hence two passes.
      // sum_g carries the gradient through the mean and sum_gx the gradient through rstd.
      double sum_g = 0, sum_gx = 0;
      for (size_t i = 0; i < n; ++i) {
        const double xhat = (x[r * n + i] - stats.mean[r]) * stats.rstd[r];
        const double g = dy[r * n + i] * (w.empty() ? 1 : w[i]);
        sum_g += g;
        sum_gx += g * xhat;
        // dw and db use the raw dy, without the weight, and keep accumulating across rows, whereas
        // the two row sums restart for each row.
        ref.dw[i] += dy[r * n + i] * xhat;
        ref.db[i] += dy[r * n + i];
      }
      for (size_t i = 0; i < n; ++i) {
        const double xhat = (x[r * n + i] - stats.mean[r]) * stats.rstd[r];
        const double g = dy[r * n + i] * (w.empty() ? 1 : w[i]);
        // The three terms are the direct path of the element, the share taken off through the
        // mean, and the share through the deviation.
        ref.dx[r * n + i] = stats.rstd[r] / n * (n * g - sum_g - xhat * sum_gx);
      }
    }
    return ref;
  }

  static void CheckBackward(const Case& c, DataType type) {
    const size_t numel = Numel(c.dims);
    const std::vector<double> x = SampleValues(type, numel, 5, 0.5);
    const std::vector<double> dy = SampleValues(type, numel, 17);
    const std::vector<double> w = SampleValues(type, c.n, 9);
    // Only mean and rstd are used from this result, so weight and bias are left out.
    LayerNormRef stats = LayerNormOf(x, c.n, {}, {}, 1e-5);
    // Rounds the statistics to what the upload will store, so the reference and the kernel start
    // from the same numbers and rounding them does not count as a kernel error.
    for (double& v : stats.mean) v = CastTo(StatType(type), v);
    for (double& v : stats.rstd) v = CastTo(StatType(type), v);
    const double abs = type == DataType::kHalf ? 3e-2 : type == DataType::kDouble ? 1e-13 : 2e-4;
    for (bool with_weight : {false, true}) {
      const std::vector<double> ww = with_weight ? w : std::vector<double>{};
      const Grads got = Backward(c, type, dy, x, stats, ww, true, true, true);
      const Grads want = BackwardRef(c.n, dy, x, stats, ww);
      ExpectNearAs(type, got.dx, want.dx, 4, abs);
      ExpectNearAs(type, got.db, want.db, 4, abs);
      if (with_weight) {
        ExpectNearAs(type, got.dw, want.dw, 4, abs);
      } else {
        // No forward weight: no weight gradient, its buffer untouched.
        EXPECT_EQ(got.dw, DecodeAs(type, std::vector<uint8_t>(c.n * TypeTraitsHelper::GetSize(type),
                                                              0xab)));
      }
    }
  }
};

TEST_F(LayerNormKernelTest, MatchesReference) {
  for (const Case& c : kCases) {
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message() << Shape(c.dims).Str() << " n " << c.n << " " << type);
      CheckForward(c, type);
    }
  }
}

TEST_F(LayerNormKernelTest, Float64MatchesReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << Shape(c.dims).Str() << " n " << c.n);
    CheckForward(c, DataType::kDouble);
    CheckBackward(c, DataType::kDouble);
  }
}

TEST_F(LayerNormKernelTest, BackwardMatchesReference) {
  for (const Case& c : kCases) {
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message() << Shape(c.dims).Str() << " n " << c.n << " " << type);
      CheckBackward(c, type);
    }
  }
}

// Rows that do not fit the local memory are read again instead of cached; the figures allow no
// cache, some caches, or all of them.
TEST_F(LayerNormKernelTest, WithLittleLocalMemory) {
  // For scale, a row of 768 elements takes 3072 bytes in float and 6144 in double, and a row of
  // 1030 takes 4120 and 8240.
  for (uint64_t bytes : {4096u, 10000u, 24000u}) {
    // Destroyed at the end of each pass, so the next limit saves the session's real figure and not
    // the previous limit.
    LocalMemoryLimit limit(bytes);
    for (const Case& c : {Case{{2, 768}, {-1}, 768}, Case{{3, 1030}, {-1}, 1030}}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << Shape(c.dims).Str());
      CheckForward(c, DataType::kFloat);
      CheckBackward(c, DataType::kFloat);
      CheckForward(c, DataType::kDouble);
      CheckBackward(c, DataType::kDouble);
    }
  }
}

// Rows whose mean is large beside their spread, and a constant row, with the rows cached in local
// memory and read again. E[x^2] - E[x]^2 loses the whole variance to rounding on these.
TEST_F(LayerNormKernelTest, RowsWithALargeMean) {
  for (const LargeMeanCase& row : LargeMeanCases()) {
    for (const Case& c : {Case{{3, 5}, {-1}, 5}, Case{{3, 1030}, {-1}, 1030}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.type << " mean " << row.offset << " "
                                          << Shape(c.dims).Str() << " little " << little_memory);
        const DataType type = row.type, st = StatType(type);
        // Null when memory is not to be limited. The named variable keeps the limit in force for
        // both the forward and the backward run below.
        const auto limit = NoRowCache(type, little_memory);
        // With offset 1e6 and scale 0.025 the values lie within 0.1 of 1e6, where neighbouring
        // floats are 0.0625 apart. Their variance is about 0.003, while neighbouring floats near
        // the squares, at 1e12, are 65536 apart.
        std::vector<double> x = SampleValues(type, 3 * c.n, 5, row.offset, row.scale);
        // The last row is constant: centred it is exactly 0, and its output the bias.
        for (size_t i = 2 * c.n; i < 3 * c.n; ++i) x[i] = CastTo(type, row.offset + 1 / 3.0);
        const std::vector<double> w = SampleValues(type, c.n, 9);
        const std::vector<double> b = SampleValues(type, c.n, 13);
        const LayerNormRef ref = LayerNormOf(x, c.n, w, b, static_cast<double>(1e-5f));
        const Run run = Forward(c, type, x, w, b, 1e-5f, true);
        const bool f64 = type == DataType::kDouble;
        ExpectNearAs(type, run.y, ref.y, f64 ? 16 : 4,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 1e-6);
        ExpectNearAs(st, run.mean, ref.mean, 2);
        ExpectNearAs(st, run.rstd, ref.rstd, 64);
        // Exact equality holds only if the mean equals the constant to the last bit. With no
        // variance rstd is about 316, so a mean off by one float step of 0.0625 near 1e6 would
        // move the output by almost 20 times the weight.
        for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(run.y[2 * c.n + i], b[i]) << "at " << i;

        // The gradients from the saved statistics, centred on the mean before any sum.
        LayerNormRef stats = ref;
        // Near 1e6, rounding to float can shift the mean by up to 0.03, which is large beside a
        // spread of 0.1, so the reference has to centre on the same rounded mean as the kernel.
        for (double& v : stats.mean) v = CastTo(st, v);
        for (double& v : stats.rstd) v = CastTo(st, v);
        const std::vector<double> dy = SampleValues(type, 3 * c.n, 17);
        const Grads got = Backward(c, type, dy, x, stats, w, true, true, true);
        const Grads want = BackwardRef(c.n, dy, x, stats, w);
        const double abs = type == DataType::kHalf ? 3e-2 : f64 ? 1e-13 : 2e-4;
        // db is a plain sum of dy and does not depend on the statistics, so it is not compared
        // here.
        ExpectNearAs(type, got.dx, want.dx, 4, abs);
        ExpectNearAs(type, got.dw, want.dw, 4, abs);
      }
    }
  }
}

TEST_F(LayerNormKernelTest, OnlySomeGradients) {
  const Case c{{3, 5}, {-1}, 5};
  const std::vector<double> x = SampleValues(DataType::kFloat, 15, 5);
  const std::vector<double> dy = SampleValues(DataType::kFloat, 15, 17);
  const std::vector<double> w = SampleValues(DataType::kFloat, 5, 9);
  const LayerNormRef stats = LayerNormOf(x, 5, {}, {}, 1e-5);
  // One reference serves all the runs, since a gradient's value does not depend on which others
  // are requested.
  const Grads want = BackwardRef(5, dy, x, stats, w);
  const Grads only_dx = Backward(c, DataType::kFloat, dy, x, stats, w, true, false, false);
  ExpectNearAs(DataType::kFloat, only_dx.dx, want.dx, 4, 1e-5);
  const Grads only_db = Backward(c, DataType::kFloat, dy, x, stats, w, false, false, true);
  ExpectNearAs(DataType::kFloat, only_db.db, want.db, 4, 1e-5);
  // Nothing asked for: no unit, and enqueueing refuses.
  EXPECT_THROW(Backward(c, DataType::kFloat, dy, x, stats, {}, false, false, false),
               std::runtime_error);
}

// A single element is its own mean, so centring leaves 0 whatever its size, and y is 0 * 2 + 0.25.
// The variance is 0 as well, which makes rstd 1 / sqrt(1e-5), about 316.
TEST_F(LayerNormKernelTest, NormalizedSizeOfOneGivesTheBias) {
  const Case c{{4, 1}, {-1}, 1};
  const Run run = Forward(c, DataType::kFloat, {1, -2, 3, 100}, {2}, {0.25}, 1e-5f, true);
  ExpectNearAs(DataType::kFloat, run.y, {0.25, 0.25, 0.25, 0.25}, 0, 1e-6);
  ExpectNearAs(DataType::kFloat, run.rstd, std::vector<double>(4, 1 / std::sqrt(1e-5)), 16);
}

// The operands are checked in Create, so no work is enqueued; that is why x can also stand in as
// the output.
TEST_F(LayerNormKernelTest, RefusesBadOperands) {
  const TensorOption desc(Shape({2, 4}), DataType::kFloat);
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(8, 1));
  Buffer w = UploadAs(DataType::kFloat, std::vector<double>(5, 1));
  Buffer none;
  const LayerNormOption option({-1}, 1e-5f);
  // Five scale values meet a normalised size of 4; the next check does the same with the bias.
  ExpectThrowWith<std::runtime_error>(
      [&] {
        LayerNorm::Create(queue().impl(), option, desc, x,
                          TensorOption(Shape({5}), DataType::kFloat), w,
                          TensorOption(Shape({4}), DataType::kFloat), none, desc, x);
      },
      "Size of scale and bias size must equal to normalized size!");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        LayerNorm::Create(queue().impl(), option, desc, x, TensorOption(), none,
                          TensorOption(Shape({5}), DataType::kFloat), w, desc, x);
      },
      "Size of scale and bias size must equal to normalized size!");
  // Axis 2 does not exist in a shape of two dimensions.
  EXPECT_THROW(LayerNorm::Create(queue().impl(), LayerNormOption({2}, 1e-5f), desc, x,
                                 TensorOption(), none, TensorOption(), none, desc, x),
               std::out_of_range);
  // A mean output of fewer values than groups would be written past its end.
  Buffer small = Scratch(DataType::kFloat, 1);
  // The shape {2, 4} has two rows and so two means, but the buffer has room for one.
  EXPECT_THROW(
      LayerNorm::Create(queue().impl(), option, desc, x, TensorOption(), none, TensorOption(), none,
                        desc, x, TensorOption(Shape({1}), DataType::kFloat), small, TensorOption(),
                        none),
      std::runtime_error);
}

// Passes if neither call throws. Input and output are empty buffers, so the zero element count has
// to be accepted without any storage behind it.
TEST_F(LayerNormKernelTest, NoElementsIsANoOp) {
  const TensorOption desc(Shape({0, 4}), DataType::kFloat);
  Buffer none;
  queue().Submit<LayerNorm>(LayerNormOption({-1}, 1e-5f), desc, none, TensorOption(), none,
                            TensorOption(), none, desc, none);
  queue().Submit<RMSNorm>(RMSNormOption(), desc, none, TensorOption(), none, desc, none);
}

// Adds nothing to its base; a fixture name of its own lets tests here reuse names such as
// MatchesReference.
class RMSNormKernelTest : public KernelTest {};

TEST_F(RMSNormKernelTest, MatchesReference) {
  for (const Case& c : kCases) {
    if (c.axes.size() > 1) continue;  // the last dimension only
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      for (bool with_weight : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << Shape(c.dims).Str() << " " << type << " weight " << with_weight);
        const size_t numel = Numel(c.dims);
        const std::vector<double> x = SampleValues(type, numel, 21);
        const std::vector<double> w =
            with_weight ? SampleValues(type, c.n, 3) : std::vector<double>{};
        const TensorOption desc(Shape(c.dims), type);
        Buffer in = UploadAs(type, x);
        Buffer weight = with_weight ? UploadAs(type, w) : Buffer();
        Buffer out = Scratch(type, numel);
        RMSNormOption option;
        // The same float, widened to double, goes to the reference, so both sides add an identical
        // eps.
        option.eps_ = 1e-6f;
        queue().Submit<RMSNorm>(option, desc, in,
                                TensorOption(Shape({static_cast<long>(c.n)}), type), weight, desc,
                                out);
        // Double is computed in double (eps is the option's float).
        const bool f64 = type == DataType::kDouble;
        ExpectNearAs(type, DownloadAs(type, out, numel),
                     LayerNormOf(x, c.n, w, {}, static_cast<double>(1e-6f), true).y,
                     type == DataType::kHalf ? 2 : f64 ? 16 : 64,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 1e-5);
      }
    }
  }
}

// Rows of one, two and three lanes and of whole vectors build every program; rows with heads of
// 1 to 3 elements, a prime and 64 vectors with a head then build none.
TEST_F(RMSNormKernelTest, ANewRowLengthBuildsNoProgram) {
  ExpectNoProgramBuilt(
      [](long n) {
        const TensorOption desc(Shape({3, n}), DataType::kFloat);
        Buffer in = UploadAs(DataType::kFloat, SampleValues(DataType::kFloat, 3 * n, 21));
        Buffer weight = UploadAs(DataType::kFloat, SampleValues(DataType::kFloat, n, 3));
        Buffer out = Scratch(DataType::kFloat, 3 * n);
        queue().Submit<RMSNorm>(RMSNormOption(), desc, in,
                                TensorOption(Shape({n}), DataType::kFloat), weight, desc, out);
        // The values are dropped. The read follows the queue's work, so each extent has really run
        // before the build count is compared.
        DownloadAs(DataType::kFloat, out, 3 * n);
      },
      {1, 2, 3, 4}, {5, 6, 7, 13, 257});
}

// Rows of finite values whose squares overflow the compute type (rows 0 and 1) keep finite
// normalised values; a row holding NaN (row 2) is NaN. Cached and read again.
TEST_F(RMSNormKernelTest, RowsWhoseSquaresOverflow) {
  for (DataType type : {DataType::kFloat, DataType::kDouble}) {
    for (bool little_memory : {false, true}) {
      SCOPED_TRACE(::testing::Message() << type << " little " << little_memory);
      const auto limit = NoRowCache(type, little_memory);
      // The squares, 9e600 and 9e66, exceed the largest double (about 1.8e308) and float (about
      // 3.4e38). The reference sums them in long double, which needs a wider exponent range than
      // double for the first of these.
      const double big = type == DataType::kDouble ? 3e300 : 3e33;
      const size_t n = 301;
      std::vector<double> x = SampleValues(type, 3 * n, 21);
      // Row 0 holds two values of size big, so its root mean square is big * sqrt(2 / 301) and
      // they normalise to about 12.27 and -12.27. Row 1 holds one large value, which becomes
      // sqrt(301), about 17.35, whatever its size. The ordinary samples in both rows shrink to
      // practically 0.
      x[0] = big;
      x[5] = -big;
      x[n + 7] = CastTo(type, 0.7 * big);
      // One NaN makes the mean square NaN, so all 301 outputs of this row are expected to be NaN.
      x[2 * n + 3] = NAN;
      const TensorOption desc(Shape({3, static_cast<long>(n)}), type);
      Buffer in = UploadAs(type, x);
      Buffer out = Scratch(type, x.size());
      RMSNormOption option;
      option.eps_ = 1e-6f;
      queue().Submit<RMSNorm>(option, desc, in, TensorOption(), Buffer(), desc, out);
      ExpectNearAs(type, DownloadAs(type, out, x.size()),
                   LayerNormOf(x, n, {}, {}, static_cast<double>(1e-6f), true).y, 64,
                   type == DataType::kDouble ? 1e-14 : 1e-6);
    }
  }
}

TEST_F(RMSNormKernelTest, WithLittleLocalMemoryAndZeroRows) {
  LocalMemoryLimit limit(2048);
  // The first row has a mean square of 0, and only eps keeps its factor finite, so its outputs are
  // 0 and not NaN. The second has a mean square of 11 and gives about 0.30 up to 1.51.
  const std::vector<double> x = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
  const TensorOption desc(Shape({2, 5}), DataType::kFloat);
  Buffer in = UploadAs(DataType::kFloat, x);
  Buffer out = Scratch(DataType::kFloat, 10);
  RMSNormOption option;
  option.eps_ = 1e-5f;
  queue().Submit<RMSNorm>(option, desc, in, TensorOption(), Buffer(), desc, out);
  ExpectNearAs(DataType::kFloat, DownloadAs(DataType::kFloat, out, 10),
               LayerNormOf(x, 5, {}, {}, 1e-5, true).y, 16, 1e-6);
}

}  // namespace
}  // namespace mira::testing
