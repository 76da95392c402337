#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/train/normalization_backward.h"

namespace mira::testing {
namespace {

// [N, C, S] of dims.
struct Dims {
  size_t n, c, s;
};
Dims DimsOf(const std::vector<long>& dims) {
  Dims d{static_cast<size_t>(dims[0]), static_cast<size_t>(dims[1]), 1};
  for (size_t i = 2; i < dims.size(); ++i) d.s *= static_cast<size_t>(dims[i]);
  return d;
}

// S of 1, 3 (three lanes), 5 and 6 (leftovers), 300 (several vectors per item).
const std::vector<std::vector<long>> kShapes = {
    {4, 3}, {2, 3, 3}, {3, 2, 5}, {2, 2, 2, 3}, {2, 3, 300}};

class BatchNormKernelTest : public KernelTest {
 protected:
  struct Params {
    std::vector<double> mean, var, weight, bias;
  };
  // Statistics and parameters are double for double data, float otherwise.
  static DataType StatType(DataType type) {
    return type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
  }
  // Double samples are scaled off the float grid, so that a value narrowed to float shows.
  static double Fine(DataType type) { return type == DataType::kDouble ? 1 + 0x1p-30 : 1; }
  static std::vector<double> Sample(DataType type, size_t n, unsigned seed, double offset = 0,
                                    double scale = 1) {
    return SampleValues(type, n, seed, offset, scale * Fine(type));
  }
  static Params ParamsOf(size_t c, DataType st = DataType::kFloat) {
    return {Sample(st, c, 1, 0, 0.25), Sample(st, c, 2, 4.5, 0.5), Sample(st, c, 3),
            Sample(st, c, 4)};
  }
  static TensorOption PerChannel(size_t c, DataType st = DataType::kFloat) {
    return TensorOption(Shape({static_cast<long>(c)}), st);
  }
  // Results of `type` against the reference: float and half within `ulps` of their own plus
  // `abs`; double within 1e-12 relative (1e-13 absolute near 0), which sees any value that was
  // rounded to float on the way.
  static void Expect(DataType type, const std::vector<double>& got, const std::vector<double>& want,
                     double ulps, double abs) {
    if (type != DataType::kDouble) return ExpectNearAs(type, got, want, ulps, abs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-12 * std::fabs(want[i]) + 1e-13) << "at " << i;
    }
  }
};

const DataType kTypes[] = {DataType::kFloat, DataType::kHalf, DataType::kDouble};

TEST_F(BatchNormKernelTest, InferenceMatchesReference) {
  for (const std::vector<long>& shape : kShapes) {
    for (DataType type : kTypes) {
      SCOPED_TRACE(::testing::Message() << Shape(shape).Str() << " " << type);
      const Dims d = DimsOf(shape);
      const DataType st = StatType(type);
      const std::vector<double> x = Sample(type, d.n * d.c * d.s, 7);
      const Params p = ParamsOf(d.c, st);
      std::vector<double> want(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = i / d.s % d.c;
        want[i] = (x[i] - p.mean[c]) / std::sqrt(p.var[c] + 1e-5) * p.weight[c] + p.bias[c];
      }
      const TensorOption desc(Shape(shape), type);
      Buffer in = UploadAs(type, x);
      Buffer mean = UploadAs(st, p.mean), var = UploadAs(st, p.var);
      Buffer weight = UploadAs(st, p.weight), bias = UploadAs(st, p.bias);
      Buffer out = Scratch(type, x.size());
      const TensorOption pc = PerChannel(d.c, st);
      queue().Submit<BatchNorm>(BatchNormOption(1e-5), desc, in, pc, mean, pc, var, pc, weight, pc,
                                bias, desc, out);
      Expect(type, DownloadAs(type, out, x.size()), want, 4, 1e-6);
      // In place, the overlapping windows of a row must not read replaced values.
      queue().Submit<BatchNorm>(BatchNormOption(1e-5), desc, in, pc, mean, pc, var, pc, weight, pc,
                                bias, desc, in);
      Expect(type, DownloadAs(type, in, x.size()), want, 4, 1e-6);
    }
  }
}

// x * scale past the range while x * scale + shift is within it: one rounding for both, as the
// framework's vectorised loop, keeps the result finite. rstd 2 and weight max / 4 give scale
// max / 2 and shift -max / 2 exactly: the result is (x - 1) * max / 2 rounded once.
TEST_F(BatchNormKernelTest, InferenceFusesProductAndShift) {
  for (DataType type : {DataType::kFloat, DataType::kDouble}) {
    SCOPED_TRACE(::testing::Message() << type);
    const double max = type == DataType::kDouble ? std::numeric_limits<double>::max()
                                                 : std::numeric_limits<float>::max();
    const std::vector<double> row = {2.5, 3, 0.5, 1, 2.5, 3, -0.5};  // a vector and a leftover
    std::vector<double> x, want;
    for (int n = 0; n < 2; ++n) {
      for (double v : row) {
        x.push_back(v);
        // (v - 1) * max / 2 rounded once; exact before the rounding to float.
        const double exact = (v - 1) * (max / 2);
        want.push_back(type == DataType::kDouble ? exact : static_cast<float>(exact));
      }
    }
    const std::vector<long> shape = {2, 1, static_cast<long>(row.size())};
    const TensorOption desc(Shape(shape), type);
    const DataType st = StatType(type);
    const TensorOption pc = PerChannel(1, st);
    Buffer in = UploadAs(type, x), out = Scratch(type, x.size());
    Buffer mean = UploadAs(st, {1.0}), var = UploadAs(st, {0.25});
    Buffer weight = UploadAs(st, {max / 4}), bias = UploadAs(st, {0.0});
    queue().Submit<BatchNorm>(BatchNormOption(0), desc, in, pc, mean, pc, var, pc, weight, pc, bias,
                              desc, out);
    const std::vector<double> got = DownloadAs(type, out, x.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(got[i], want[i]) << "at " << i;
  }
}

class BatchNormTrainTest : public BatchNormKernelTest {
 protected:
  struct Train {
    std::vector<double> y, save_mean, save_rstd, new_mean, new_var;
  };

  static Train Reference(const Dims& d, const std::vector<double>& x, const Params& p, double eps,
                         double momentum) {
    Train ref{std::vector<double>(x.size()), std::vector<double>(d.c), std::vector<double>(d.c),
              std::vector<double>(d.c), std::vector<double>(d.c)};
    for (size_t c = 0; c < d.c; ++c) {
      const double count = static_cast<double>(d.n * d.s);
      auto for_channel = [&](auto&& f) {
        for (size_t n = 0; n < d.n; ++n) {
          for (size_t s = 0; s < d.s; ++s) f((n * d.c + c) * d.s + s);
        }
      };
      std::vector<double> values;
      for_channel([&](size_t i) { values.push_back(x[i]); });
      const RefMoments moments(values);
      const double var = static_cast<double>(moments.var);
      ref.save_mean[c] = moments.Mean();
      ref.save_rstd[c] = 1 / std::sqrt(var + eps);
      ref.new_mean[c] = momentum * ref.save_mean[c] + (1 - momentum) * p.mean[c];
      ref.new_var[c] = momentum * var * count / (count - 1) + (1 - momentum) * p.var[c];
      for_channel([&](size_t i) {
        ref.y[i] =
            static_cast<double>(moments.Centre(x[i]) * ref.save_rstd[c]) * p.weight[c] + p.bias[c];
      });
    }
    return ref;
  }

  static Train Run(const std::vector<long>& shape, DataType type, const std::vector<double>& x,
                   const Params& p, double eps, double momentum) {
    const Dims d = DimsOf(shape);
    const DataType st = StatType(type);
    const TensorOption desc(Shape(shape), type);
    const TensorOption pc = PerChannel(d.c, st);
    Buffer in = UploadAs(type, x);
    Buffer mean = UploadAs(st, p.mean), var = UploadAs(st, p.var);
    Buffer weight = UploadAs(st, p.weight), bias = UploadAs(st, p.bias);
    Buffer out = Scratch(type, x.size());
    Buffer s_mean = Scratch(st, d.c), s_rstd = Scratch(st, d.c);
    Buffer n_mean = Scratch(st, d.c), n_var = Scratch(st, d.c);
    queue().Submit<BatchNormTrain>(BatchNormTrainOption(eps, momentum), desc, in, pc, mean, pc, var,
                                   pc, weight, pc, bias, desc, out, pc, s_mean, pc, s_rstd, pc,
                                   n_mean, pc, n_var);
    return {DownloadAs(type, out, x.size()), DownloadAs(st, s_mean, d.c),
            DownloadAs(st, s_rstd, d.c), DownloadAs(st, n_mean, d.c), DownloadAs(st, n_var, d.c)};
  }

  static void Check(const std::vector<long>& shape, DataType type, double momentum) {
    const Dims d = DimsOf(shape);
    const DataType st = StatType(type);
    const std::vector<double> x = Sample(type, d.n * d.c * d.s, 7, 1.0);
    const Params p = ParamsOf(d.c, st);
    const double eps = 1e-5;
    const Train want = Reference(d, x, p, eps, momentum);
    const Train got = Run(shape, type, x, p, eps, momentum);
    const double abs = type == DataType::kHalf ? 0 : 2e-5;
    Expect(type, got.y, want.y, 4, abs);
    Expect(st, got.save_mean, want.save_mean, 64, 1e-6);
    Expect(st, got.save_rstd, want.save_rstd, 64, 1e-4);
    Expect(st, got.new_mean, want.new_mean, 64, 1e-6);
    Expect(st, got.new_var, want.new_var, 64, 1e-4);
  }
};

TEST_F(BatchNormTrainTest, MatchesReference) {
  for (const std::vector<long>& shape : kShapes) {
    for (DataType type : kTypes) {
      SCOPED_TRACE(::testing::Message() << Shape(shape).Str() << " " << type);
      Check(shape, type, 0.1);
    }
  }
  // Momentum 1 takes the batch statistics alone, the variance unbiased.
  Check({3, 2, 5}, DataType::kFloat, 1.0);
  Check({3, 2, 5}, DataType::kDouble, 1.0);
}

// A channel that does not fit the local memory is read twice instead of cached.
TEST_F(BatchNormTrainTest, WithLittleLocalMemory) {
  // Limits scaled to the compute type, whose reduction arrays alone take 2048 bytes per float.
  for (DataType type : {DataType::kFloat, DataType::kDouble}) {
    const uint64_t scale = type == DataType::kDouble ? 2 : 1;
    for (uint64_t bytes : {2048u, 4096u}) {
      LocalMemoryLimit limit(bytes * scale);
      SCOPED_TRACE(::testing::Message() << type << " " << bytes * scale << " bytes");
      Check({2, 3, 300}, type, 0.1);
      Check({4, 3}, type, 0.1);
    }
  }
}

// Channels whose mean is large beside their spread, and a constant channel, cached in local memory
// and read again. Momentum 1 leaves the running variance to the batch alone. E[x^2] - E[x]^2
// loses the whole variance to rounding on these.
TEST_F(BatchNormTrainTest, ChannelsWithALargeMean) {
  for (const LargeMeanCase& row : LargeMeanCases()) {
    for (const std::vector<long>& shape : std::vector<std::vector<long>>{{4, 3}, {2, 3, 300}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.type << " mean " << row.offset << " "
                                          << Shape(shape).Str() << " little " << little_memory);
        const DataType type = row.type, st = StatType(type);
        const auto limit = NoRowCache(type, little_memory);
        const Dims d = DimsOf(shape);
        std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 7, row.offset, row.scale);
        // Channel 1 is constant: centred it is exactly 0, and its output the bias.
        for (size_t n = 0; n < d.n; ++n) {
          for (size_t s = 0; s < d.s; ++s) {
            x[(n * d.c + 1) * d.s + s] = CastTo(type, row.offset + 1 / 3.0);
          }
        }
        const Params p = ParamsOf(d.c, st);
        const Train want = Reference(d, x, p, 1e-5, 1.0);
        const Train got = Run(shape, type, x, p, 1e-5, 1.0);
        Expect(type, got.y, want.y, 4, type == DataType::kHalf ? 2e-3 : 1e-6);
        Expect(st, got.save_mean, want.save_mean, 2, 0);
        Expect(st, got.save_rstd, want.save_rstd, 64, 0);
        Expect(st, got.new_mean, want.new_mean, 2, 0);
        // The constant channel's variance is exactly 0.
        Expect(st, got.new_var, want.new_var, 64, 0);
        EXPECT_EQ(got.new_var[1], 0);
        for (size_t n = 0; n < d.n; ++n) {
          for (size_t s = 0; s < d.s; ++s) {
            ASSERT_EQ(got.y[(n * d.c + 1) * d.s + s], CastTo(type, p.bias[1])) << n << ", " << s;
          }
        }
      }
    }
  }
}

// Float channels at the edges of the range, cached and read again, with momentum 0: a variance
// below float's range (rstd from the float64 variance, or the CPU's float answer: a variance of
// 0, rstd 0 with eps 0, outputs 0), a sum of largest values that overflows before it meets -inf
// (a non-finite mean, rstd and outputs), and a variance beyond float (the running variance
// stays).
TEST_F(BatchNormTrainTest, ChannelsAtTheEdgesOfTheRange) {
  const float big = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  for (bool little_memory : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "little " << little_memory);
    const auto limit = NoRowCache(DataType::kFloat, little_memory);
    const std::vector<long> shape = {2, 3, 300};
    const Dims d = DimsOf(shape);
    std::vector<double> x(d.n * d.c * d.s);
    for (size_t n = 0; n < d.n; ++n) {
      for (size_t s = 0; s < d.s; ++s) {
        const size_t at = n * d.c * d.s + s;
        x[at] = s % 2 ? 1e-30 : -2e-30;
        x[at + d.s] = big;
        x[at + 2 * d.s] = 0.25 * static_cast<double>(s % 7);
      }
    }
    x[d.s + 17] = -inf;
    x[2 * d.s + 5] = -1e30;
    const Params p = ParamsOf(d.c);
    const Train got = Run(shape, DataType::kFloat, x, p, 0.0, 0.0);
    std::vector<double> tiny(x.begin(), x.begin() + d.s);
    tiny.insert(tiny.end(), x.begin() + d.c * d.s, x.begin() + (d.c + 1) * d.s);
    const RefMoments moments(tiny);
    if (got.save_rstd[0] != 0) {
      const double rstd = 1 / std::sqrt(static_cast<double>(moments.var));
      EXPECT_NEAR(got.save_rstd[0], rstd, 1e-5 * rstd);
      const double y0 =
          static_cast<double>(moments.Centre(x[0]) * rstd) * p.weight[0] + p.bias[0];
      EXPECT_NEAR(got.y[0], y0, 1e-4);
    } else {
      EXPECT_EQ(got.y[0], p.bias[0]);
    }
    EXPECT_FALSE(std::isfinite(got.save_mean[1]));
    EXPECT_FALSE(std::isfinite(got.save_rstd[1]));
    EXPECT_FALSE(std::isfinite(got.y[d.s]));
    std::vector<double> wide(x.begin() + 2 * d.s, x.begin() + 3 * d.s);
    wide.insert(wide.end(), x.begin() + (d.c + 2) * d.s, x.begin() + (d.c + 3) * d.s);
    const RefMoments wide_moments(wide);
    const double wide_rstd = 1 / std::sqrt(static_cast<double>(wide_moments.var));
    EXPECT_NEAR(got.save_mean[2], wide_moments.Mean(), 1e-5 * std::fabs(wide_moments.Mean()));
    EXPECT_NEAR(got.save_rstd[2], wide_rstd, 1e-5 * wide_rstd);
    EXPECT_EQ(got.new_var[0], p.var[0]);
    EXPECT_EQ(got.new_var[2], p.var[2]);
    EXPECT_EQ(got.new_mean[2], p.mean[2]);
  }
}

class BatchNormBackwardTest : public BatchNormKernelTest {
 protected:
  struct Grads {
    std::vector<double> dx, dw, db;
  };

  // Gradients in the mode `train`, with the outputs wanted as flagged.
  static Grads Run(const std::vector<long>& shape, DataType type, bool train, bool want_dx,
                   bool want_dw, bool want_db, const std::vector<double>& g,
                   const std::vector<double>& x, const Params& p) {
    const Dims d = DimsOf(shape);
    const TensorOption desc(Shape(shape), type);
    const DataType st = StatType(type);
    const TensorOption pc = PerChannel(d.c, st);
    Buffer grad = UploadAs(type, g), in = UploadAs(type, x);
    Buffer weight = UploadAs(st, p.weight);
    // Training reads the saved mean and rstd; here the bias stands in for the rstd.
    Buffer mean = UploadAs(st, p.mean), var = UploadAs(st, p.var);
    Buffer rstd = UploadAs(st, p.bias);
    Buffer dx = want_dx ? Scratch(type, x.size()) : Buffer();
    Buffer dw = want_dw ? Scratch(st, d.c) : Buffer();
    Buffer db = want_db ? Scratch(st, d.c) : Buffer();
    queue().Submit<BatchNormBackward>(BatchNormBackwardOption(1e-5, train), desc, grad, desc, in,
                                      pc, weight, pc, mean, pc, var, pc, mean, pc, rstd, desc, dx,
                                      pc, dw, pc, db);
    Grads grads;
    if (want_dx) grads.dx = DownloadAs(type, dx, x.size());
    if (want_dw) grads.dw = DownloadAs(st, dw, d.c);
    if (want_db) grads.db = DownloadAs(st, db, d.c);
    return grads;
  }

  static Grads Reference(const std::vector<long>& shape, bool train, const std::vector<double>& g,
                         const std::vector<double>& x, const Params& p) {
    const Dims d = DimsOf(shape);
    Grads ref{std::vector<double>(x.size()), std::vector<double>(d.c), std::vector<double>(d.c)};
    const double count = static_cast<double>(d.n * d.s);
    for (size_t c = 0; c < d.c; ++c) {
      const double r = train ? p.bias[c] : 1 / std::sqrt(p.var[c] + 1e-5);
      double sum_g = 0, sum_m = 0;
      auto each = [&](auto&& f) {
        for (size_t n = 0; n < d.n; ++n) {
          for (size_t s = 0; s < d.s; ++s) f((n * d.c + c) * d.s + s);
        }
      };
      each([&](size_t i) {
        sum_g += g[i];
        sum_m += g[i] * (x[i] - p.mean[c]);
      });
      ref.db[c] = sum_g;
      ref.dw[c] = sum_m * r;
      const double proj = sum_m * r / count;
      each([&](size_t i) {
        ref.dx[i] = train ? r * p.weight[c] * (g[i] - (x[i] - p.mean[c]) * r * proj - sum_g / count)
                          : g[i] * p.weight[c] * r;
      });
    }
    return ref;
  }

  static void Check(const std::vector<long>& shape, DataType type, bool train) {
    const Dims d = DimsOf(shape);
    const std::vector<double> g = Sample(type, d.n * d.c * d.s, 5);
    const std::vector<double> x = Sample(type, d.n * d.c * d.s, 6, 0.5);
    const DataType st = StatType(type);
    Params p = ParamsOf(d.c, st);
    for (double& b : p.bias) b = std::fabs(b) + 0.25;  // a positive rstd
    const Grads got = Run(shape, type, train, true, true, true, g, x, p);
    const Grads want = Reference(shape, train, g, x, p);
    const double abs = type == DataType::kHalf ? 1e-2 : 1e-4;
    Expect(type, got.dx, want.dx, 4, abs);
    Expect(st, got.dw, want.dw, 64, abs);
    Expect(st, got.db, want.db, 64, abs);
  }
};

TEST_F(BatchNormBackwardTest, MatchesReference) {
  for (const std::vector<long>& shape : kShapes) {
    for (DataType type : kTypes) {
      for (bool train : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << Shape(shape).Str() << " " << type << " train " << train);
        Check(shape, type, train);
      }
    }
  }
}

TEST_F(BatchNormBackwardTest, WithLittleLocalMemoryAndSomeOutputs) {
  {
    LocalMemoryLimit limit(1024);
    Check({2, 3, 300}, DataType::kFloat, true);
    Check({2, 3, 300}, DataType::kDouble, true);
  }
  const std::vector<long> shape = {3, 2, 5};
  const std::vector<double> g = SampleValues(DataType::kFloat, 30, 5);
  const std::vector<double> x = SampleValues(DataType::kFloat, 30, 6);
  const Params p = ParamsOf(2);
  const Grads want = Reference(shape, false, g, x, p);
  const Grads only_db = Run(shape, DataType::kFloat, false, false, false, true, g, x, p);
  ExpectNearAs(DataType::kFloat, only_db.db, want.db, 64, 1e-5);
  // No output: runs and writes nothing.
  Run(shape, DataType::kFloat, true, false, false, false, g, x, p);
}

// Terms near float's limits. Evaluation: the weight's gradient sums (x - mean) * g before it
// scales by rstd, and the input's takes g * rstd before the weight, so that neither overflows
// where the result is finite. Training: sums and terms past float's range may give non-finite
// values; finite ones are the right ones.
TEST_F(BatchNormBackwardTest, TermsNearTheFloatLimit) {
  const double big = std::numeric_limits<float>::max();
  {
    const std::vector<long> shape = {2, 1, 3};
    const std::vector<double> x = {-big, 1.0, 0.5, 0.5, -1.0, 2.0};
    const std::vector<double> g = {-0.01, 0.5, 0.25, 0.2, -0.3, 0.1};
    // rstd = 1 / sqrt(0.25 + eps), about 2, with the largest weight.
    const Params p = {{0.5}, {0.25}, {big}, {1.5}};
    const Grads got = Run(shape, DataType::kFloat, false, true, true, true, g, x, p);
    const double r = 1 / std::sqrt(0.25 + 1e-5);
    double dotp = 0;
    for (size_t i = 0; i < x.size(); ++i) dotp += (x[i] - 0.5) * g[i];
    EXPECT_NEAR(got.dw[0], dotp * r, 1e-6 * std::fabs(dotp * r));
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(got.dx[i], g[i] * r * big, 1e-6 * big) << i;
    }
  }
  {
    // 600 gradients of 3e38 at x - mean = 1 with rstd 1e-5: the sums reach 1.8e41, the weight's
    // gradient 1.8e36 and the input's -(dotp * r * r / n) * r = -3e23, or, as the sums pass the
    // range, non-finite values.
    const std::vector<long> shape = {2, 1, 300};
    const std::vector<double> x(600, 1.0);
    const std::vector<double> g(600, static_cast<double>(3e38f));
    const Params p = {{0.0}, {1.0}, {1.0}, {static_cast<double>(1e-5f)}};
    const Grads got = Run(shape, DataType::kFloat, true, true, true, true, g, x, p);
    const double r = p.bias[0], dotp = 600 * g[0];
    if (std::isfinite(got.dw[0])) EXPECT_NEAR(got.dw[0], dotp * r, 1e-6 * dotp * r);
    for (size_t i = 0; i < x.size(); ++i) {
      if (!std::isfinite(got.dx[i])) continue;
      ASSERT_NEAR(got.dx[i], -(dotp * r * r / 600) * r, 1e-4 * dotp * r * r * r / 600) << i;
    }
  }
  {
    // Training: (x - mean) * k = 100 * 1e37 beyond float, the input's gradient scaled by the
    // weight 1e-3 within it (about -1e36), as double computes it, or, as that term passes the
    // range, a non-finite value; the other terms' gradients as double computes them.
    const std::vector<long> shape = {4, 1, 1};
    const std::vector<double> x = {100, 0, -1, 2};
    const std::vector<double> g = {static_cast<double>(4e35f), 0, 0, -1};
    const Params p = {{0.0}, {1.0}, {static_cast<double>(1e-3f)}, {1.0}};
    const Grads got = Run(shape, DataType::kFloat, true, true, true, true, g, x, p);
    const Grads want = Reference(shape, true, g, x, p);
    for (size_t i = 0; i < x.size(); ++i) {
      if (i == 0 && !std::isfinite(got.dx[i])) continue;
      EXPECT_NEAR(got.dx[i], want.dx[i], 1e-5 * std::fabs(want.dx[i])) << i;
    }
  }
}

TEST_F(BatchNormKernelTest, RefusesBadOperands) {
  const TensorOption desc(Shape({2, 3, 4}), DataType::kFloat);
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(24, 1));
  Buffer p = UploadAs(DataType::kFloat, std::vector<double>(3, 1));
  const TensorOption pc = PerChannel(3);
  const TensorOption half(Shape({3}), DataType::kHalf);
  ExpectThrowWith<std::runtime_error>(
      [&] {
        BatchNorm::Create(queue().impl(), BatchNormOption(1e-5f), desc, x, half, p, half, p, half,
                          p, half, p, desc, x);
      },
      "BatchNorm mean tensor must be float type.");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        BatchNorm::Create(queue().impl(), BatchNormOption(1e-5f), desc, x, pc, p, pc, p, pc, p,
                          half, p, desc, x);
      },
      "BatchNorm bias tensor must be float type.");
  // Double statistics only come with double data.
  const TensorOption dpc = PerChannel(3, DataType::kDouble);
  Buffer dp = UploadAs(DataType::kDouble, std::vector<double>(3, 1));
  ExpectThrowWith<std::runtime_error>(
      [&] {
        BatchNorm::Create(queue().impl(), BatchNormOption(1e-5f), desc, x, pc, p, dpc, dp, pc, p,
                          pc, p, desc, x);
      },
      "BatchNorm var tensor must be float type.");
  // Fewer statistics than channels would be read past their end.
  EXPECT_THROW(BatchNorm::Create(queue().impl(), BatchNormOption(1e-5f), desc, x, PerChannel(2), p,
                                 pc, p, pc, p, pc, p, desc, x),
               std::runtime_error);
  EXPECT_THROW(BatchNorm::Create(queue().impl(), BatchNormOption(1e-5f),
                                 TensorOption(Shape({24}), DataType::kFloat), x, pc, p, pc, p, pc,
                                 p, pc, p, desc, x),
               std::out_of_range);
}

TEST_F(BatchNormKernelTest, NoElementsIsANoOp) {
  const TensorOption desc(Shape({0, 3, 4}), DataType::kFloat);
  const TensorOption pc = PerChannel(3);
  Buffer none;
  Buffer p = UploadAs(DataType::kFloat, std::vector<double>(3, 1));
  queue().Submit<BatchNorm>(BatchNormOption(1e-5f), desc, none, pc, p, pc, p, pc, p, pc, p, desc,
                            none);
}

}  // namespace
}  // namespace mira::testing
