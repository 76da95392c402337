/*
 * Checks the group and instance normalisation kernels, and the gradients of the first, against
 * references computed on the host. A Case gives a shape and a group count, GeometryOf reduces it
 * to sizes, and ForGroup walks the elements of one group; the references and the placing of
 * special values build on that walk. A training forward pass yields outputs and per-group
 * statistics, and such statistics are an input of the backward pass. Instance normalisation reuses
 * the forward reference with a group per channel. Memory limits are held in local objects, so the
 * order of declarations inside a loop body matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/train/normalization_backward.h"

namespace mira::testing {
namespace {

struct Case {
  // Samples, channels, then the spatial axes, of which there may be none.
  std::vector<long> dims;
  int groups;
};

// S of 1, 3 (three lanes), 5, 6 and 7 (heads of 1 to 3), 13 (a prime), 300 (several vectors
// per item) and 257 (64 vectors and a head); one group, groups of one channel.
const std::vector<Case> kCases = {{{3, 4}, 2},      {{2, 6, 3}, 3},   {{2, 4, 5}, 1},
                                  {{1, 4, 7}, 4},   {{2, 4, 300}, 2}, {{2, 4, 6}, 2},
                                  {{1, 2, 13}, 1},  {{2, 2, 257}, 2}};

struct Geometry {
  // s is the product of the spatial sizes and per the number of channels in a group: {2, 6, 3} in
  // 3 groups gives n 2, c 6, s 3, g 3 and per 2.
  size_t n, c, s, g, per;
};
Geometry GeometryOf(const Case& k) {
  // s starts at 1 and keeps that value for a shape of two axes. The group count must not be 0 and
  // should divide the channels, as per is an integer quotient.
  Geometry d{static_cast<size_t>(k.dims[0]), static_cast<size_t>(k.dims[1]), 1,
             static_cast<size_t>(k.groups), 0};
  for (size_t i = 2; i < k.dims.size(); ++i) d.s *= static_cast<size_t>(k.dims[i]);
  d.per = d.c / d.g;
  return d;
}

// Calls f(element index, channel) for every element of group g of sample n.
template <typename F>
void ForGroup(const Geometry& d, size_t n, size_t g, F&& f) {
  // Channels of a group are adjacent, so its elements form one run. For {2, 6, 3} in 3 groups,
  // group 1 of sample 1 has channels 2 and 3 and elements (6 + 2) * 3 = 24 to 29.
  for (size_t c = g * d.per; c < (g + 1) * d.per; ++c) {
    for (size_t s = 0; s < d.s; ++s) f((n * d.c + c) * d.s + s, c);
  }
}

struct Forward {
  // y has a value per element, mean and rstd one per group at sample * groups + group. The
  // statistics stay empty after a device run that did not ask for them.
  std::vector<double> y, mean, rstd;
};
Forward ForwardRef(const Geometry& d, const std::vector<double>& x, const std::vector<double>& w,
                   const std::vector<double>& b, double eps) {
  // Only y is sized up front. The statistics are appended sample by sample and, within a sample,
  // group by group, which is the order BackwardRef indexes.
  Forward ref{std::vector<double>(x.size()), {}, {}};
  for (size_t n = 0; n < d.n; ++n) {
    for (size_t g = 0; g < d.g; ++g) {
      // The group is walked twice, because the first output already needs the moments of the whole
      // group.
      std::vector<double> values;
      ForGroup(d, n, g, [&](size_t i, size_t) { values.push_back(x[i]); });
      const RefMoments moments(values);
      const double rstd = static_cast<double>(1 / std::sqrt(moments.var + eps));
      ref.mean.push_back(moments.Mean());
      ref.rstd.push_back(rstd);
      ForGroup(d, n, g, [&](size_t i, size_t c) {
        // Empty vectors stand for an absent weight and bias and act as 1 and 0. Both are indexed
        // by channel, not by group.
        ref.y[i] = static_cast<double>(moments.Centre(x[i]) * rstd) * (w.empty() ? 1 : w[c]) +
                   (b.empty() ? 0 : b[c]);
      });
    }
  }
  return ref;
}

class GroupNormKernelTest : public KernelTest {
 protected:
  // The device's output, and its statistics when `train`.
  static Forward RunForward(const Case& k, DataType type, const std::vector<double>& x,
                            const std::vector<double>& w, const std::vector<double>& b,
                            bool train) {
    const Geometry d = GeometryOf(k);
    // Half data has float statistics; only double data has double ones.
    const DataType st = type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
    const TensorOption desc(Shape(k.dims), type);
    const TensorOption pc(Shape({static_cast<long>(d.c)}), type);
    const TensorOption stat(Shape({static_cast<long>(d.n * d.g)}), st);
    Buffer in = UploadAs(type, x);
    // An absent weight is an empty Buffer, though its description is still passed. The bias is
    // treated alike.
    Buffer weight = w.empty() ? Buffer() : UploadAs(type, w);
    Buffer bias = b.empty() ? Buffer() : UploadAs(type, b);
    Buffer out = Scratch(type, x.size());
    Buffer mean = Scratch(st, d.n * d.g), rstd = Scratch(st, d.n * d.g);
    GroupNormOption option;
    option.num_groups_ = k.groups;
    // eps_ is a float, and 1e-5f differs from 1e-5 by about 2.5e-8 of its value, far more than the
    // tolerance for double. The forward checks on double data therefore give the reference
    // static_cast<double>(1e-5f).
    option.eps_ = 1e-5f;
    Forward got;
    // The statistics are requested by passing their outputs; the call without them covers
    // inference.
    if (train) {
      queue().Submit<GroupNorm>(option, desc, in, pc, weight, pc, bias, desc, out, stat, mean, stat,
                                rstd);
      got.mean = DownloadAs(st, mean, d.n * d.g);
      got.rstd = DownloadAs(st, rstd, d.n * d.g);
    } else {
      queue().Submit<GroupNorm>(option, desc, in, pc, weight, pc, bias, desc, out);
    }
    got.y = DownloadAs(type, out, x.size());
    return got;
  }

  static void CheckForward(const Case& k, DataType type, bool affine, bool train) {
    const Geometry d = GeometryOf(k);
    const std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, 1);
    const std::vector<double> w = affine ? SampleValues(type, d.c, 4) : std::vector<double>{};
    const std::vector<double> b = affine ? SampleValues(type, d.c, 5) : std::vector<double>{};
    // Double data and statistics are computed in double (eps is the option's float).
    const bool f64 = type == DataType::kDouble;
    const DataType st = f64 ? DataType::kDouble : DataType::kFloat;
    const Forward want = ForwardRef(d, x, w, b, static_cast<double>(1e-5f));
    const Forward got = RunForward(k, type, x, w, b, train);
    ExpectNearAs(type, got.y, want.y, f64 ? 16 : 4,
                 type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 2e-5);
    if (train) {
      ExpectNearAs(st, got.mean, want.mean, 64, f64 ? 1e-15 : 1e-6);
      ExpectNearAs(st, got.rstd, want.rstd, 64, f64 ? 1e-14 : 1e-4);
    }
  }

  struct Grads {
    // dx has a value per element. dw and db have one per channel, summed over samples and spatial
    // positions. A gradient that was not requested stays empty.
    std::vector<double> dx, dw, db;
  };

  static Grads BackwardRef(const Geometry& d, const std::vector<double>& dy,
                           const std::vector<double>& x, const Forward& stats,
                           const std::vector<double>& w) {
    Grads ref{std::vector<double>(x.size()), std::vector<double>(d.c), std::vector<double>(d.c)};
    const double count = static_cast<double>(d.per * d.s);
    for (size_t n = 0; n < d.n; ++n) {
      for (size_t g = 0; g < d.g; ++g) {
        const double mean = stats.mean[n * d.g + g], rstd = stats.rstd[n * d.g + g];
        double sum_g = 0, sum_gx = 0;
        // A first walk, because dx of any element needs sums over the whole group. Those sums
        // carry the weight, while dw and db take dy alone: the output's derivative is xhat for the
        // weight and 1 for the bias.
        ForGroup(d, n, g, [&](size_t i, size_t c) {
          const double xhat = (x[i] - mean) * rstd;
          const double gw = dy[i] * (w.empty() ? 1 : w[c]);
          sum_g += gw;
          sum_gx += gw * xhat;
          ref.dw[c] += dy[i] * xhat;
          ref.db[c] += dy[i];
        });
        ForGroup(d, n, g, [&](size_t i, size_t c) {
          const double xhat = (x[i] - mean) * rstd;
          const double gw = dy[i] * (w.empty() ? 1 : w[c]);
          // Moving one element also moves the group's mean and deviation, which gives the two
          // subtracted terms. Take two elements with xhat -1 and 1, rstd 1, and gw 1 and 0: the
          // sums are 1 and -1, and dx is 0 for both. That fits, since two unequal values normalise
          // to -1 and 1 however far apart they are, eps aside.
          ref.dx[i] = rstd / count * (count * gw - sum_g - xhat * sum_gx);
        });
      }
    }
    return ref;
  }

  static Grads Backward(const Case& k, DataType type, const std::vector<double>& dy,
                        const std::vector<double>& x, const Forward& stats,
                        const std::vector<double>& w, bool want_dx, bool want_dw, bool want_db) {
    const Geometry d = GeometryOf(k);
    const TensorOption desc(Shape(k.dims), type);
    const TensorOption pc(Shape({static_cast<long>(d.c)}), type);
    const DataType st = type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
    // Two axes here and one flat axis in RunForward, with the entries in the same order.
    const TensorOption stat(Shape({static_cast<long>(d.n), static_cast<long>(d.g)}), st);
    Buffer grad = UploadAs(type, dy), in = UploadAs(type, x);
    Buffer mean = UploadAs(st, stats.mean);
    Buffer rstd = UploadAs(st, stats.rstd);
    Buffer weight = w.empty() ? Buffer() : UploadAs(type, w);
    // An empty Buffer marks a gradient that is not wanted. Its description is passed regardless.
    Buffer dx = want_dx ? Scratch(type, x.size()) : Buffer();
    Buffer dw = want_dw ? Scratch(type, d.c) : Buffer();
    Buffer db = want_db ? Scratch(type, d.c) : Buffer();
    GroupNormBackwardOption option;
    option.num_groups_ = k.groups;
    queue().Submit<GroupNormBackward>(option, desc, grad, desc, in, stat, mean, stat, rstd, pc,
                                      weight, desc, dx, pc, dw, pc, db);
    Grads grads;
    if (want_dx) grads.dx = DownloadAs(type, dx, x.size());
    if (want_dw) grads.dw = DownloadAs(type, dw, d.c);
    if (want_db) grads.db = DownloadAs(type, db, d.c);
    return grads;
  }

  static void CheckBackward(const Case& k, DataType type, bool with_weight) {
    const Geometry d = GeometryOf(k);
    const std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, 0.5);
    const std::vector<double> dy = SampleValues(type, d.n * d.c * d.s, 8);
    const std::vector<double> w = with_weight ? SampleValues(type, d.c, 4) : std::vector<double>{};
    // Statistics come from the reference, not from the device, so an error in the forward kernel
    // cannot fail this check. Weight and bias are left empty because mean and rstd depend on x
    // alone.
    Forward stats = ForwardRef(d, x, {}, {}, 1e-5);
    const DataType st = type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
    // The device receives the statistics rounded to st, so the reference has to use the same
    // rounded values. A double mean on one side and a float one on the other would add a
    // difference of its own.
    for (double& v : stats.mean) v = CastTo(st, v);
    for (double& v : stats.rstd) v = CastTo(st, v);
    const Grads got = Backward(k, type, dy, x, stats, w, true, true, true);
    const Grads want = BackwardRef(d, dy, x, stats, w);
    const double abs = type == DataType::kHalf ? 3e-2 : type == DataType::kDouble ? 1e-13 : 2e-4;
    ExpectNearAs(type, got.dx, want.dx, 4, abs);
    ExpectNearAs(type, got.dw, want.dw, 4, abs);
    ExpectNearAs(type, got.db, want.db, 4, abs);
  }
};

TEST_F(GroupNormKernelTest, MatchesReference) {
  for (const Case& k : kCases) {
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      for (bool affine : {false, true}) {
        SCOPED_TRACE(::testing::Message() << Shape(k.dims).Str() << " G " << k.groups << " " << type
                                          << " affine " << affine);
        // affine also switches train, so one pass covers the bare call and the other covers
        // weight, bias and statistics together.
        CheckForward(k, type, affine, affine);
      }
    }
  }
}

TEST_F(GroupNormKernelTest, BackwardMatchesReference) {
  for (const Case& k : kCases) {
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      for (bool with_weight : {false, true}) {
        SCOPED_TRACE(::testing::Message() << Shape(k.dims).Str() << " G " << k.groups << " " << type
                                          << " weight " << with_weight);
        CheckBackward(k, type, with_weight);
      }
    }
  }
}

// Groups that do not fit the local memory are read again; a figure between one and two cached
// buffers keeps the input only.
TEST_F(GroupNormKernelTest, WithLittleLocalMemory) {
  const Case k{{2, 4, 300}, 2};  // 2 x 75 vectors of 16 bytes per group
  // One cached buffer takes 2 * 75 * 16 = 2400 bytes, so 2048 cannot hold even one.
  for (uint64_t bytes : {2048u, 6000u}) {
    LocalMemoryLimit limit(bytes);
    SCOPED_TRACE(::testing::Message() << bytes << " bytes");
    CheckForward(k, DataType::kFloat, true, true);
    CheckBackward(k, DataType::kFloat, true);
  }
  // Double groups take twice the room: 4800 bytes per cached buffer, 4096 for the arrays.
  for (uint64_t bytes : {9000u, 14000u}) {
    // By the figures above, 9000 - 4096 = 4904 leaves room for one buffer of 4800 bytes, and 14000
    // - 4096 = 9904 for two.
    LocalMemoryLimit limit(bytes);
    SCOPED_TRACE(::testing::Message() << bytes << " bytes, double");
    CheckForward(k, DataType::kDouble, true, true);
    CheckBackward(k, DataType::kDouble, true);
  }
}

// Groups with a large mean, and a constant group (sample 1, group 0), cached in local memory and
// read again. E[x^2] - E[x]^2 loses the whole variance to rounding on these, and the gradients
// lose it when they sum grad * x and subtract the mean times the sum of grad.
TEST_F(GroupNormKernelTest, GroupsWithALargeMean) {
  for (const LargeMeanCase& row : LargeMeanCases()) {
    // Groups of 6 and of 600 elements.
    for (const Case& k : {Case{{2, 4, 3}, 2}, Case{{2, 4, 300}, 2}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.type << " mean " << row.offset << " "
                                          << Shape(k.dims).Str() << " little " << little_memory);
        const DataType type = row.type;
        const DataType st = type == DataType::kDouble ? DataType::kDouble : DataType::kFloat;
        // Kept until the end of the iteration, so that it covers both the forward and the backward
        // run.
        const auto limit = NoRowCache(type, little_memory);
        const Geometry d = GeometryOf(k);
        std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, row.offset, row.scale);
        // 1 / 3 has no exact binary form, so the constant fills the precision of its type and a
        // sum over the group has to round. A mean that is off by such a rounding leaves a nonzero
        // remainder when it is subtracted.
        ForGroup(d, 1, 0, [&](size_t i, size_t) { x[i] = CastTo(type, row.offset + 1 / 3.0); });
        const std::vector<double> w = SampleValues(type, d.c, 4);
        const std::vector<double> b = SampleValues(type, d.c, 5);
        const Forward want = ForwardRef(d, x, w, b, static_cast<double>(1e-5f));
        const Forward got = RunForward(k, type, x, w, b, true);
        const bool f64 = type == DataType::kDouble;
        ExpectNearAs(type, got.y, want.y, f64 ? 16 : 4,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 1e-6);
        ExpectNearAs(st, got.mean, want.mean, 2);
        ExpectNearAs(st, got.rstd, want.rstd, 64);
        // The elements equal their mean, so they centre to 0 and the output is exactly the
        // channel's bias. Exact equality matters because rstd is about 316 here, 1 / sqrt(1e-5),
        // and would enlarge any remainder.
        ForGroup(d, 1, 0, [&](size_t i, size_t c) { ASSERT_EQ(got.y[i], b[c]) << "at " << i; });

        // A copy, rounded to the type in which the device receives the statistics.
        Forward stats = want;
        for (double& v : stats.mean) v = CastTo(st, v);
        for (double& v : stats.rstd) v = CastTo(st, v);
        const std::vector<double> dy = SampleValues(type, x.size(), 8);
        const Grads grads = Backward(k, type, dy, x, stats, w, true, true, true);
        const Grads ref = BackwardRef(d, dy, x, stats, w);
        const double abs = type == DataType::kHalf ? 3e-2 : f64 ? 1e-13 : 2e-4;
        ExpectNearAs(type, grads.dx, ref.dx, 4, abs);
        // db is not compared, since it is the sum of dy and uses no statistics.
        ExpectNearAs(type, grads.dw, ref.dw, 4, abs);
      }
    }
  }
}

// The values a group is given, element by element, in place of its sampled ones.
struct SpecialGroup {
  const char* name;
  DataType type;
  // Positions in the list go up to 3, so a group needs at least 4 elements; the smallest one used
  // has 5.
  std::vector<std::pair<size_t, double>> values;  // (element of the group, value)
  bool fill = false;                              // every element takes values[0]
};
const std::vector<SpecialGroup>& SpecialGroups() {
  // Built once, on the first call, and shared by the group and instance tests.
  static const std::vector<SpecialGroup> groups = [] {
    std::vector<SpecialGroup> rows;
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      rows.push_back({"nan", type, {{1, NAN}}});
      rows.push_back({"inf", type, {{1, INFINITY}}});
      rows.push_back({"-inf", type, {{2, -INFINITY}}});
      rows.push_back({"both infinities", type, {{1, INFINITY}, {2, -INFINITY}}});
    }
    // Finite values whose squares (or whose sum) overflow the compute type.
    rows.push_back({"overflow", DataType::kFloat, {{0, 3e33}, {2, -3e33}, {3, 2.25e33}}});
    // The square of 3e300 is 9e600, beyond the double range of about 1.8e308, just as 3e33 squared
    // is beyond the float range of about 3.4e38. Half has no such row: its statistics are float,
    // and the square of its largest value, 65504, is only about 4.3e9.
    rows.push_back({"overflow", DataType::kDouble, {{0, 3e300}, {2, -3e300}, {3, 2.25e300}}});
    // Two elements are enough to overflow the plain sum here: 3e38 + 3e38 = 6e38 is beyond float.
    // In the next row 1.7e308 twice is beyond double.
    rows.push_back({"largest", DataType::kFloat, {{0, 3e38}}, true});
    rows.push_back({"largest", DataType::kDouble, {{0, 1.7e308}}, true});
    return rows;
  }();
  return groups;
}

// Writes the row's values into group g of sample n of x; returns the group's element indices.
std::vector<size_t> PlaceSpecialGroup(const SpecialGroup& row, const Geometry& d, size_t n,
                                      size_t g, std::vector<double>& x) {
  // The indices are collected first, because the row's positions count within the group and not
  // within x.
  std::vector<size_t> group;
  ForGroup(d, n, g, [&](size_t i, size_t) { group.push_back(i); });
  if (row.fill) {
    for (size_t i : group) x[i] = CastTo(row.type, row.values[0].second);
  }
  for (const auto& [at, value] : row.values) x[group[at]] = CastTo(row.type, value);
  return group;
}

// Largest difference over the largest reference magnitude: gradients of groups with huge values
// are tiny, far below the ulps of ExpectNearAs' absolute floor.
double RelativeError(const std::vector<double>& got, const std::vector<double>& want) {
  // Both maxima run over the whole vector, so an error is measured against the largest reference
  // value and not against its own element. The floor of 1e-300 avoids a division by zero when the
  // reference is all zeros.
  double err = 0, top = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::fabs(got[i] - want[i]));
    top = std::max(top, std::fabs(want[i]));
  }
  return std::isnan(err) ? INFINITY : err / std::max(top, 1e-300);
}

// Group 0 of sample 0 takes the special values. A group holding NaN or an infinity has NaN mean,
// rstd and outputs (the CPU's answer) and leaves the other groups alone; a finite group whose
// statistics overflow the compute type keeps its finite normalised values. Cached groups and
// groups read again; the gradients of the finite groups.
TEST_F(GroupNormKernelTest, NonFiniteAndOverflowingGroups) {
  for (const SpecialGroup& row : SpecialGroups()) {
    for (const Case& k : {Case{{2, 4, 3}, 2}, Case{{2, 4, 300}, 2}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.name << " " << row.type << " "
                                          << Shape(k.dims).Str() << " little " << little_memory);
        const DataType type = row.type;
        const bool f64 = type == DataType::kDouble;
        const DataType st = f64 ? DataType::kDouble : DataType::kFloat;
        const auto limit = NoRowCache(type, little_memory);
        const Geometry d = GeometryOf(k);
        std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, 0.5);
        const std::vector<size_t> group = PlaceSpecialGroup(row, d, 0, 0, x);
        const std::vector<double> w = SampleValues(type, d.c, 4);
        const std::vector<double> b = SampleValues(type, d.c, 5);
        // The device runs with statistics on, since mean and rstd of the special group are checked
        // as well as its outputs.
        const Forward got = RunForward(k, type, x, w, b, true);
        Forward want = ForwardRef(d, x, w, b, static_cast<double>(1e-5f));
        // Entry 0 of the statistics is group 0 of sample 0, the one that took the special values.
        const bool finite = std::isfinite(want.mean[0]) && std::isfinite(want.rstd[0]);
        if (!finite) {
          // Arithmetic with a single infinity can give an infinity or a zero where NaN is
          // expected, so the reference is overwritten for the statistics and for each output of
          // the group.
          want.mean[0] = want.rstd[0] = NAN;
          for (size_t i : group) want.y[i] = NAN;
        }
        ExpectNearAs(type, got.y, want.y, f64 ? 16 : 4,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-13 : 2e-5);
        // The mean of a group with huge values of both signs keeps their rounding.
        double top = 0;
        // Skips NaN and infinities, so top is the largest finite magnitude in the group. With 3e33
        // in float the mean may then be off by 3e33 * 1e-6 = 3e27.
        for (size_t i : group) top = std::isfinite(x[i]) ? std::max(top, std::fabs(x[i])) : top;
        ExpectNearAs(st, got.mean, want.mean, 4, top * (f64 ? 1e-15 : 1e-6));
        ExpectNearAs(st, got.rstd, want.rstd, 64);
        if (!finite) continue;

        Forward stats = want;
        for (double& v : stats.mean) v = CastTo(st, v);
        for (double& v : stats.rstd) v = CastTo(st, v);
        const std::vector<double> dy = SampleValues(type, x.size(), 8);
        const Grads grads = Backward(k, type, dy, x, stats, w, true, true, true);
        const Grads ref = BackwardRef(d, dy, x, stats, w);
        // Tested element by element first, which names the failing index; RelativeError gives one
        // figure for the whole vector.
        for (size_t i : group) {
          ASSERT_TRUE(std::isfinite(grads.dx[i])) << "at " << i;
        }
        EXPECT_LT(RelativeError(grads.dx, ref.dx), f64 ? 1e-12 : 1e-4);
        EXPECT_LT(RelativeError(grads.dw, ref.dw), f64 ? 1e-12 : 1e-4);
      }
    }
  }
}

TEST_F(GroupNormKernelTest, OnlySomeGradients) {
  const Case k{{2, 4, 5}, 2};
  const Geometry d = GeometryOf(k);
  const std::vector<double> x = SampleValues(DataType::kFloat, 40, 3);
  const std::vector<double> dy = SampleValues(DataType::kFloat, 40, 8);
  const Forward stats = ForwardRef(d, x, {}, {}, 1e-5);
  const Grads want = BackwardRef(d, dy, x, stats, {});
  // Asks for db alone and then for dx alone, both without a weight. A call that asks for no
  // gradient has to throw.
  ExpectNearAs(DataType::kFloat,
               Backward(k, DataType::kFloat, dy, x, stats, {}, false, false, true).db, want.db, 4,
               1e-5);
  ExpectNearAs(DataType::kFloat,
               Backward(k, DataType::kFloat, dy, x, stats, {}, true, false, false).dx, want.dx, 4,
               1e-4);
  EXPECT_THROW(Backward(k, DataType::kFloat, dy, x, stats, {}, false, false, false),
               std::runtime_error);
}

TEST_F(GroupNormKernelTest, RefusesBadOperands) {
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(24, 1));
  Buffer none;
  // A weight_count of 0 means no weight buffer. x serves as input, weight and output at once,
  // which does no harm because each call below is expected to throw before anything runs.
  auto create = [&](const std::vector<long>& dims, int groups, long weight_count) {
    GroupNormOption option;
    option.num_groups_ = groups;
    const TensorOption desc(Shape(dims), DataType::kFloat);
    GroupNorm::Create(queue().impl(), option, desc, x,
                      TensorOption(Shape({weight_count}), DataType::kFloat),
                      weight_count ? x : none, TensorOption(), none, desc, x);
  };
  ExpectThrowWith<std::runtime_error>([&] { create({24}, 1, 0); }, "dim is at least 2!");
  // Six channels do not divide into four groups.
  ExpectThrowWith<std::runtime_error>([&] { create({4, 6}, 4, 0); },
                                      "num_channels must be divisible by num_groups!");
  // x holds 24 values, more than the seven described, so what is refused is the described size
  // beside six channels and not a short buffer.
  ExpectThrowWith<std::runtime_error>([&] { create({4, 6}, 2, 7); },
                                      "Size of scale and bias size must equal to normalized size!");
  // A group count of 0 has to be refused before it is used as a divisor. Only the exception's type
  // is checked.
  EXPECT_THROW(create({4, 6}, 0, 0), std::runtime_error);
}

// Planes of one, two and three lanes and of whole vectors build every program; planes with
// heads of 1 to 3 elements, a prime and 64 vectors with a head then build none.
TEST_F(GroupNormKernelTest, ANewPlaneSizeBuildsNoProgram) {
  ExpectNoProgramBuilt(
      [](long s) {
        // The plane size s is the only thing that changes between calls; type, sample, channel and
        // group counts stay fixed, so a program built for a new size would be due to s alone.
        const Case k{{2, 4, s}, 2};
        const Geometry d = GeometryOf(k);
        const std::vector<double> x = SampleValues(DataType::kFloat, d.n * d.c * d.s, 3, 1);
        const std::vector<double> dy = SampleValues(DataType::kFloat, x.size(), 6, 1);
        const std::vector<double> w = SampleValues(DataType::kFloat, d.c, 4);
        // The forward run feeds its statistics to the backward run with all three gradients, so
        // the programs of both kernels are covered. w serves as weight and as bias.
        Backward(k, DataType::kFloat, dy, x, RunForward(k, DataType::kFloat, x, w, w, true), w,
                 true, true, true);
      },
      {1, 2, 3, 4}, {5, 6, 7, 13, 257});
}

}  // namespace
}  // namespace mira::testing

namespace mira::testing {
namespace {

// Instance normalisation is group normalisation with a group per channel.
class InstanceNormKernelTest : public KernelTest {
 protected:
  // Takes eps as an argument because one test needs 0. The channel count comes from dims[1], so
  // the shape needs at least two axes.
  static std::vector<double> Run(const std::vector<long>& dims, DataType type,
                                 const std::vector<double>& x, const std::vector<double>& w,
                                 const std::vector<double>& b, bool in_place = false,
                                 float eps = 1e-5f) {
    const TensorOption desc(Shape(dims), type);
    const TensorOption pc(Shape({dims[1]}), type);
    Buffer in = UploadAs(type, x);
    Buffer weight = w.empty() ? Buffer() : UploadAs(type, w);
    Buffer bias = b.empty() ? Buffer() : UploadAs(type, b);
    // In place, input and output are one buffer, so the kernel must have read whatever it still
    // needs before it overwrites it.
    Buffer out = in_place ? in : Scratch(type, x.size());
    InstanceNormOption option;
    option.eps_ = eps;
    queue().Submit<InstanceNorm>(option, desc, in, pc, weight, pc, bias, desc, out);
    return DownloadAs(type, out, x.size());
  }
};

TEST_F(InstanceNormKernelTest, MatchesReference) {
  // S of 2, 3 (three lanes), 5, 6 and 7 (heads of 1 to 3), 13 (a prime), 300; one sample.
  for (const std::vector<long>& dims : std::vector<std::vector<long>>{
           {2, 3, 2}, {2, 2, 3}, {3, 2, 5}, {2, 3, 10, 30}, {1, 4, 5}, {2, 2, 6}, {1, 3, 7},
           {2, 2, 13}}) {
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      for (int affine = 0; affine < 3; ++affine) {  // none, bias only, both
        SCOPED_TRACE(::testing::Message() << Shape(dims).Str() << " " << type << " " << affine);
        // With as many groups as channels, per is 1 and ForwardRef normalises each plane of each
        // sample by itself.
        const Case k{dims, static_cast<int>(dims[1])};
        const Geometry d = GeometryOf(k);
        const std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, 1);
        const std::vector<double> w =
            affine == 2 ? SampleValues(type, d.c, 4) : std::vector<double>{};
        const std::vector<double> b =
            affine >= 1 ? SampleValues(type, d.c, 5) : std::vector<double>{};
        // Double is computed in double (eps is the option's float).
        const bool f64 = type == DataType::kDouble;
        const std::vector<double> want = ForwardRef(d, x, w, b, static_cast<double>(1e-5f)).y;
        const double abs = type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 2e-5;
        ExpectNearAs(type, Run(dims, type, x, w, b), want, f64 ? 16 : 4, abs);
        // The in-place run is held to the same tolerance. Run uploads x afresh, so the call before
        // it has no influence.
        ExpectNearAs(type, Run(dims, type, x, w, b, true), want, f64 ? 16 : 4, abs);
      }
    }
  }
}

// As for group normalisation (a plane has 2 elements at least): a new plane size reuses the
// programs.
TEST_F(InstanceNormKernelTest, ANewPlaneSizeBuildsNoProgram) {
  ExpectNoProgramBuilt(
      [](long s) {
        // 6 * s is 2 samples of 3 channels. After the sizes 2 to 4, the new ones 5, 6, 7, 13 and
        // 257 leave 1, 2, 3, 1 and 1 elements beyond whole vectors of four.
        const std::vector<double> x = SampleValues(DataType::kFloat, 6 * s, 3, 1);
        const std::vector<double> w = SampleValues(DataType::kFloat, 3, 4);
        Run({2, 3, s}, DataType::kFloat, x, w, w);
      },
      {2, 3, 4}, {5, 6, 7, 13, 257});
}

// Slices with a large mean and a constant slice (sample 0, channel 1), cached and read again.
TEST_F(InstanceNormKernelTest, SlicesWithALargeMean) {
  for (const LargeMeanCase& row : LargeMeanCases()) {
    for (const std::vector<long>& dims : std::vector<std::vector<long>>{{2, 3, 5}, {2, 3, 300}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.type << " mean " << row.offset << " "
                                          << Shape(dims).Str() << " little " << little_memory);
        const DataType type = row.type;
        const auto limit = NoRowCache(type, little_memory);
        const Geometry d = GeometryOf({dims, static_cast<int>(dims[1])});
        std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, row.offset, row.scale);
        // Sample 0, channel 1 covers elements 5 to 9 when the shape is {2, 3, 5}, and 300 to 599
        // when it is {2, 3, 300}.
        ForGroup(d, 0, 1, [&](size_t i, size_t) { x[i] = CastTo(type, row.offset + 1 / 3.0); });
        const std::vector<double> w = SampleValues(type, d.c, 4);
        const std::vector<double> b = SampleValues(type, d.c, 5);
        const std::vector<double> want = ForwardRef(d, x, w, b, static_cast<double>(1e-5f)).y;
        const std::vector<double> got = Run(dims, type, x, w, b);
        const bool f64 = type == DataType::kDouble;
        ExpectNearAs(type, got, want, f64 ? 16 : 4,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-14 : 1e-6);
        // A constant slice centres to 0, so its output must be the bias of channel 1 to the last
        // bit.
        ForGroup(d, 0, 1, [&](size_t i, size_t) { ASSERT_EQ(got[i], b[1]) << "at " << i; });
      }
    }
  }
}

// Slice (0, 1) takes the special values: NaN or an infinity make that slice NaN; finite values
// whose statistics overflow keep their finite normalised values; equal values with eps 0 give
// the bias, as the CPU's batch normalisation does.
TEST_F(InstanceNormKernelTest, NonFiniteOverflowingAndConstantSlices) {
  for (const SpecialGroup& row : SpecialGroups()) {
    for (const std::vector<long>& dims : std::vector<std::vector<long>>{{2, 3, 5}, {2, 3, 300}}) {
      for (bool little_memory : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.name << " " << row.type << " "
                                          << Shape(dims).Str() << " little " << little_memory);
        const DataType type = row.type;
        const auto limit = NoRowCache(type, little_memory);
        const Geometry d = GeometryOf({dims, static_cast<int>(dims[1])});
        std::vector<double> x = SampleValues(type, d.n * d.c * d.s, 3, 0.5);
        // Placed at channel 1 and not at the start of the buffer, so the slice has ordinary
        // neighbours on both sides that must keep their values.
        const std::vector<size_t> slice = PlaceSpecialGroup(row, d, 0, 1, x);
        const std::vector<double> w = SampleValues(type, d.c, 4);
        const std::vector<double> b = SampleValues(type, d.c, 5);
        const Forward want_stats = ForwardRef(d, x, w, b, static_cast<double>(1e-5f));
        std::vector<double> want = want_stats.y;
        // Sample 0, channel 1 is entry 1 of the statistics. The kernel returns none here, so they
        // only decide whether the slice is expected to be NaN.
        if (!std::isfinite(want_stats.mean[1]) || !std::isfinite(want_stats.rstd[1])) {
          for (size_t i : slice) want[i] = NAN;
        }
        const bool f64 = type == DataType::kDouble;
        ExpectNearAs(type, Run(dims, type, x, w, b), want, f64 ? 16 : 4,
                     type == DataType::kHalf ? 2e-3 : f64 ? 1e-13 : 2e-5);
      }
    }
  }
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    for (bool little_memory : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "constant, eps 0, " << type << " little "
                                        << little_memory);
      const auto limit = NoRowCache(type, little_memory);
      const std::vector<long> dims = {2, 2, 300};
      std::vector<double> x = SampleValues(type, 1200, 3);
      // (0 * 2 + 1) * 300 = 300 is the first element of the slice. 5 is exact in each of the three
      // types, so the data adds no rounding of its own.
      for (size_t i = 300; i < 600; ++i) x[i] = 5;  // slice (0, 1)
      const std::vector<double> b = {0.5, -1};
      const std::vector<double> got = Run(dims, type, x, {}, b, false, 0.0f);
      std::vector<double> want = ForwardRef(GeometryOf({dims, 2}), x, {}, b, 0).y;
      // With variance 0 and eps 0 the host formula takes 1 / sqrt(0), an infinity, and 0 times
      // that is NaN. The expected bias of channel 1 is therefore written over the reference.
      for (size_t i = 300; i < 600; ++i) want[i] = -1;
      ExpectNearAs(type, got, want, 4, type == DataType::kHalf ? 2e-3 : 2e-5);
    }
  }
}

TEST_F(InstanceNormKernelTest, WithLittleLocalMemoryAndZeroSlices) {
  LocalMemoryLimit limit(2048);
  const std::vector<long> dims = {2, 2, 300};
  std::vector<double> x = SampleValues(DataType::kFloat, 1200, 3);
  // Zeros fill sample 0, channel 0; the other three planes keep their sampled values.
  for (size_t i = 0; i < 300; ++i) x[i] = 0;
  const std::vector<double> b = {0.5, -1};
  const std::vector<double> got = Run(dims, DataType::kFloat, x, {}, b);
  const std::vector<double> want = ForwardRef(GeometryOf({dims, 2}), x, {}, b, 1e-5).y;
  ExpectNearAs(DataType::kFloat, got, want, 4, 2e-5);
  // The comparison can be exact: variance 0 leaves rstd at 1 / sqrt(1e-5), about 316, and 0 * 316
  // + 0.5 is 0.5.
  EXPECT_EQ(got[0], 0.5);  // a slice of zeros gives its bias
}

TEST_F(InstanceNormKernelTest, RefusesBadOperands) {
  Buffer x = UploadAs(DataType::kFloat, std::vector<double>(12, 1));
  Buffer none;
  // x holds 12 values, which matches each of the three shapes below, so the buffer size gives no
  // other cause for a refusal.
  auto create = [&](const std::vector<long>& dims, long weight_count) {
    const TensorOption desc(Shape(dims), DataType::kFloat);
    InstanceNorm::Create(queue().impl(), InstanceNormOption(), desc, x,
                         TensorOption(Shape({weight_count}), DataType::kFloat),
                         weight_count ? x : none, TensorOption(), none, desc, x);
  };
  ExpectThrowWith<std::runtime_error>([&] { create({3, 4}, 0); },
                                      "Size of scale and bias size must equal to normalized size!");
  // A plane of one element equals its own mean, so it would normalise to 0 whatever its value.
  ExpectThrowWith<std::runtime_error>([&] { create({2, 6, 1}, 0); },
                                      "Expected more than 1 spatial element!");
  // Four weights are described for three channels.
  ExpectThrowWith<std::runtime_error>([&] { create({2, 3, 2}, 4); },
                                      "Size of scale and bias size must equal to channel size!");
}

}  // namespace
}  // namespace mira::testing
