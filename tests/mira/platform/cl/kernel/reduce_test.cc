#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"
#include "mira/platform/cl/platform_layer.h"

namespace mira::testing {
namespace {

using Op = ReduceOption::Type;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The range rule: where an output's terms, or their partial sums or products, pass the type's
// range (`past`), the device may give any non-finite value, or for an exact result below the
// normal numbers a zero, instead of the exact one `want`; NaN stays NaN. Elsewhere it is `want`
// within `ulps`.
void ExpectExactOrPastRange(DataType type, const std::vector<double>& got,
                            const std::vector<double>& want, const std::vector<bool>& past,
                            double ulps) {
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(past.size(), want.size());
  const double smallest_normal = type == DataType::kHalf    ? 0x1p-14
                                 : type == DataType::kFloat ? 0x1p-126
                                                            : 0x1p-1022;
  std::vector<double> judged = got;
  for (size_t i = 0; i < got.size(); ++i) {
    const bool other_non_finite = !std::isfinite(got[i]) && !std::isnan(want[i]);
    const bool underflowed = got[i] == 0 && std::fabs(want[i]) < smallest_normal;
    if (past[i] && (other_non_finite || underflowed)) judged[i] = want[i];
  }
  ExpectNearAs(type, judged, want, ulps);
}

// The output extents: the input's with the reduced axes dropped (empty axes: all).
std::vector<long> KeptDims(const std::vector<long>& dims, const std::vector<int32_t>& axes) {
  std::vector<long> kept;
  for (size_t d = 0; d < dims.size(); ++d) {
    bool reduced = axes.empty();
    for (int32_t a : axes) {
      reduced |= (a < 0 ? a + static_cast<int>(dims.size()) : a) == static_cast<int>(d);
    }
    if (!reduced) kept.push_back(dims[d]);
  }
  return kept;
}

// Host reference: the elements of each output position in input order, then the operation in the
// framework's accumulation type (float for float and half, double for double, exact 64-bit for
// integers); extrema propagate NaN; logical results are 1 or 0.
std::vector<double> Reference(Op op, DataType type, const std::vector<long>& dims,
                              const std::vector<int32_t>& axes, const std::vector<double>& x,
                              double correction) {
  const bool in_float = type == DataType::kFloat || type == DataType::kHalf;
  const std::vector<long> kept = KeptDims(dims, axes);
  std::vector<std::vector<double>> groups(Numel(kept));
  for (size_t flat = 0; flat < x.size(); ++flat) {
    size_t rest = flat;
    size_t out = 0;
    size_t out_stride = 1;
    for (size_t d = dims.size(); d-- > 0;) {
      const size_t coordinate = rest % static_cast<size_t>(dims[d]);
      rest /= static_cast<size_t>(dims[d]);
      bool reduced = axes.empty();
      for (int32_t a : axes) {
        reduced |= (a < 0 ? a + static_cast<int>(dims.size()) : a) == static_cast<int>(d);
      }
      if (reduced) continue;
      out += coordinate * out_stride;
      out_stride *= static_cast<size_t>(dims[d]);
    }
    groups[out].push_back(x[flat]);
  }
  std::vector<double> want;
  auto round = [in_float](double v) {
    return in_float ? static_cast<double>(static_cast<float>(v)) : v;
  };
  for (const std::vector<double>& g : groups) {
    const double n = static_cast<double>(g.size());
    const bool has_nan = std::any_of(g.begin(), g.end(), [](double v) { return std::isnan(v); });
    double r = 0;
    switch (op) {
      case Op::kMax:
        r = has_nan ? kNaN : *std::max_element(g.begin(), g.end());
        break;
      case Op::kMin:
        r = has_nan ? kNaN : *std::min_element(g.begin(), g.end());
        break;
      case Op::kSum:
      case Op::kMean: {
        double s = 0;
        for (double v : g) s = round(s + v);
        r = op == Op::kSum ? s : round(s / n);
        break;
      }
      case Op::kVar: {
        double s = 0;
        for (double v : g) s += v;
        const double mean = s / n;
        double q = 0;
        for (double v : g) q += (v - mean) * (v - mean);
        r = q / std::max(n - correction, 0.0);
        break;
      }
      case Op::kProd: {
        double p = 1;
        for (double v : g) p = round(p * v);
        r = p;
        break;
      }
      case Op::kAnd:
        r = std::all_of(g.begin(), g.end(), [](double v) { return v != 0; });
        break;
      case Op::kOr:
        r = std::any_of(g.begin(), g.end(), [](double v) { return v != 0; });
        break;
      case Op::kCount_nonzero:
        r = static_cast<double>(std::count_if(g.begin(), g.end(), [](double v) { return v != 0; }));
        break;
      default:
        ADD_FAILURE();
    }
    want.push_back(r);
  }
  return want;
}

// Values that float sums and products hold exactly: multiples of 1/8 in [-2, 2], for products
// mostly -1 and 1 with a few 1/2 and 2 (so that no partial product leaves float's range); for
// unsigned and bool types small non-negative integers.
std::vector<double> Values(Op op, DataType type, size_t n) {
  std::vector<double> x(n);
  uint32_t state = 12345u + static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 8;
    if (op == Op::kProd) {
      const double choices[] = {0.5, 2, -1, 1};
      x[i] = choices[std::min<uint32_t>(r % 64, 2 + r % 2)];
    } else if (type == DataType::kBool) {
      x[i] = r % 3 == 0 ? 0 : 1;
    } else if (!TypeTraitsHelper::IsSigned(type)) {
      x[i] = r % 6;
    } else if (!TypeTraitsHelper::IsFloattingPoint(type)) {
      x[i] = static_cast<double>(r % 11) - 5;
    } else {
      x[i] = (static_cast<double>(r % 33) - 16) / 8;
    }
    // Zeros for the logical and counting operations.
    if ((op == Op::kAnd || op == Op::kOr || op == Op::kCount_nonzero) && r % 5 == 0) x[i] = 0;
  }
  return x;
}

DataType OutputType(Op op, DataType in) {
  if (op == Op::kCount_nonzero) return DataType::kInt64;
  if (op == Op::kAnd || op == Op::kOr) return DataType::kBool;
  return in;
}

class ReduceKernelTest : public KernelTest {
 protected:
  static std::vector<double> Run(const ReduceOption& option, DataType in_type, DataType out_type,
                                 const std::vector<long>& dims, const std::vector<double>& x,
                                 std::vector<long> out_dims) {
    Buffer input = Numel(dims) == 0 ? Buffer() : UploadAs(in_type, x);
    const size_t n = Numel(out_dims);
    Buffer output = n == 0 ? Buffer() : Scratch(out_type, n);
    queue().Submit<Reduce>(option, TensorOption(Shape(dims), in_type), input,
                           TensorOption(Shape(out_dims), out_type), output);
    queue().Wait();
    return n == 0 ? std::vector<double>() : DownloadAs(out_type, output, n);
  }

  // Runs the operation and compares with the host reference in the output type.
  static void Check(Op op, DataType type, const std::vector<long>& dims,
                    const std::vector<int32_t>& axes, double correction = 1) {
    SCOPED_TRACE(::testing::Message() << "op " << op << " type " << type << " dims " << Shape(dims)
                                      << " axes " << axes.size());
    const std::vector<double> x = Values(op, type, Numel(dims));
    std::vector<double> stored(x.size());
    for (size_t i = 0; i < x.size(); ++i) stored[i] = CastTo(type, x[i]);
    const DataType out_type = OutputType(op, type);
    std::vector<double> want = Reference(op, type, dims, axes, stored, correction);
    for (double& w : want) w = CastTo(out_type, w);
    const std::vector<double> got = Run(ReduceOption(op, axes, correction), type, out_type, dims,
                                        x, KeptDims(dims, axes));
    // The device adds in another order than the host; the variance's reference is in double.
    ExpectNearAs(out_type, got, want, op == Op::kVar ? 64 : 8, 1e-6);
  }
};

struct AxesCase {
  std::vector<long> dims;
  std::vector<int32_t> axes;
};

// Every layout: rows with and without leftovers and beyond one work-group, columns, outer and
// inner groups, middle groups with vector widths 4, 3 and a leftover, extent-1 folding, the
// whole tensor in one group and in two passes, negative axes; then the widths where the CPU
// device's own kernels change their vectors.
const AxesCase kLayouts[] = {
    {{5, 7}, {1}},          {{3, 1000}, {-1}}, {{5, 7}, {0}},       {{1000, 7}, {0}},
    {{4, 1, 3}, {0}},       {{1, 5}, {0}},     {{2, 3, 4}, {0, 2}}, {{2, 3, 4, 5}, {0, 2, 3}},
    {{3, 4, 5, 6}, {1, 2}}, {{2, 5, 3}, {1}},  {{2, 70, 9}, {-2}},  {{64, 64}, {0, 1}},
    {{4097}, {}},           {{101, 103}, {}},  {{5, 1}, {1}},       {{5, 1, 3}, {1}},
    // Columns and middle groups at least a CPU vector wide: exactly one, one item and a part,
    // a last vector that moves back over the previous item's columns.
    {{300, 16}, {0}},       {{7, 100}, {0}},   {{3, 5, 37}, {1}},   {{2, 33, 130}, {-2}},
    // Runs with and without a leftover before their vectors, and shorter than a vector.
    {{3, 37}, {1}},         {{2, 64}, {1}},    {{3, 4, 19}, {0, 2}}, {{4, 3, 5}, {0, 2}},
};

// The layouts and operations on float, in the device's own kernels and in the work-group kernels
// of other devices.
TEST_F(ReduceKernelTest, EveryLayoutOnFloat) {
  for (bool group_kernels : {false, true}) {
    SCOPED_TRACE(group_kernels ? "group kernels" : "device's kernels");
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (Op op : {Op::kMax, Op::kSum, Op::kVar}) {
      for (const AxesCase& c : kLayouts) Check(op, DataType::kFloat, c.dims, c.axes);
    }
  }
}

// Terms at the type's limit beside -inf and NaN in every layout: a float sum is NaN or -inf by
// the order of its additions (M + M = inf, then -inf), the extended sum is -inf, NaN where a NaN
// is present, and otherwise the sum of the finite terms in the accumulation type (past its range:
// inf). Where two M meet, the range rule holds; NaN and a lone -inf propagate always. Elements are 0, M, -inf and NaN, so that the extremum and the count of non-zeros of each
// output's elements tell what it holds.
TEST_F(ReduceKernelTest, SumsOfInfinitiesAndOverflowingTerms) {
  const double inf = std::numeric_limits<double>::infinity();
  for (bool group_kernels : {false, true}) {
    SCOPED_TRACE(group_kernels ? "group kernels" : "device's kernels");
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (DataType type : {DataType::kFloat, DataType::kDouble, DataType::kHalf}) {
      const double big = type == DataType::kHalf     ? 65504.0
                         : type == DataType::kFloat ? std::numeric_limits<float>::max()
                                                    : std::numeric_limits<double>::max();
      for (bool with_nan : {false, true}) {
        for (const AxesCase& c : kLayouts) {
          SCOPED_TRACE(::testing::Message() << "type " << type << " dims " << Shape(c.dims)
                                            << " axes " << c.axes.size() << " NaN " << with_nan);
          std::vector<double> x(Numel(c.dims));
          for (size_t i = 0; i < x.size(); ++i) {
            x[i] = with_nan && i % 11 == 5 ? kNaN : i % 7 == 3 ? -inf : i % 3 == 0 ? big : 0.0;
          }
          const std::vector<double> lowest = Reference(Op::kMin, type, c.dims, c.axes, x, 1);
          const std::vector<double> highest = Reference(Op::kMax, type, c.dims, c.axes, x, 1);
          const std::vector<double> count =
              Reference(Op::kCount_nonzero, type, c.dims, c.axes, x, 1);
          std::vector<double> is_big(x.size());
          for (size_t i = 0; i < x.size(); ++i) is_big[i] = x[i] == big ? 1 : 0;
          const std::vector<double> bigs =
              Reference(Op::kSum, DataType::kDouble, c.dims, c.axes, is_big, 1);
          const double n = static_cast<double>(x.size()) / static_cast<double>(lowest.size());
          std::vector<double> sum(lowest.size()), mean(lowest.size());
          std::vector<bool> past(lowest.size());
          for (size_t k = 0; k < lowest.size(); ++k) {
            past[k] = bigs[k] >= 2;
            // Finite terms add up in float for half and float (past its range: inf).
            const double finite = type == DataType::kDouble
                                      ? count[k] * big
                                      : static_cast<double>(static_cast<float>(count[k] * big));
            const double total = std::isnan(highest[k]) ? kNaN : lowest[k] == -inf ? -inf : finite;
            sum[k] = CastTo(type, total);
            mean[k] = CastTo(type, type == DataType::kDouble
                                       ? total / n
                                       : static_cast<double>(static_cast<float>(total / n)));
          }
          const std::vector<long> out = KeptDims(c.dims, c.axes);
          ExpectExactOrPastRange(
              type, Run(ReduceOption(Op::kSum, c.axes, 1), type, type, c.dims, x, out), sum,
              past, 8);
          ExpectExactOrPastRange(
              type, Run(ReduceOption(Op::kMean, c.axes, 1), type, type, c.dims, x, out), mean,
              past, 8);
        }
      }
    }
  }
}

// Finite terms whose partial sums overflow in the device's order although many outputs' sums
// do not: runs of eight B then eight -B, B a quarter of the range, so that every sum is exact.
// The range rule holds for them, and for the variance of values at the limit (exactly 0).
TEST_F(ReduceKernelTest, FiniteSumsWhosePartialSumsOverflow) {
  for (bool group_kernels : {false, true}) {
    SCOPED_TRACE(group_kernels ? "group kernels" : "device's kernels");
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (DataType type : {DataType::kFloat, DataType::kDouble}) {
      const double top = type == DataType::kFloat ? std::numeric_limits<float>::max()
                                                  : std::numeric_limits<double>::max();
      const double quarter = std::ldexp(1.0, std::ilogb(top) - 1);
      for (const AxesCase& c : kLayouts) {
        SCOPED_TRACE(::testing::Message() << "type " << type << " dims " << Shape(c.dims)
                                          << " axes " << c.axes.size());
        std::vector<double> x(Numel(c.dims)), scaled(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
          x[i] = (i / 8) % 2 == 0 ? quarter : -quarter;
          scaled[i] = std::ldexp(x[i], -64);
        }
        std::vector<double> sum = Reference(Op::kSum, DataType::kDouble, c.dims, c.axes, scaled, 1);
        const double n = static_cast<double>(x.size()) / static_cast<double>(sum.size());
        std::vector<double> mean(sum.size());
        for (size_t k = 0; k < sum.size(); ++k) {
          sum[k] = CastTo(type, std::ldexp(sum[k], 64));
          mean[k] = CastTo(type, sum[k] / n);
        }
        const std::vector<long> out = KeptDims(c.dims, c.axes);
        const std::vector<bool> past(sum.size(), true);
        ExpectExactOrPastRange(
            type, Run(ReduceOption(Op::kSum, c.axes, 1), type, type, c.dims, x, out), sum, past,
            0);
        ExpectExactOrPastRange(
            type, Run(ReduceOption(Op::kMean, c.axes, 1), type, type, c.dims, x, out), mean, past,
            1);
        if (type == DataType::kDouble) {
          const std::vector<double> limit(x.size(), -top);
          ExpectExactOrPastRange(
              type, Run(ReduceOption(Op::kVar, c.axes, 0), type, type, c.dims, limit, out),
              std::vector<double>(sum.size(), 0.0), past, 0);
        }
      }
    }
  }
}

TEST_F(ReduceKernelTest, EveryOperationOnFloat) {
  const AxesCase cases[] = {{{5, 7}, {1}},          {{9, 6}, {0}},    {{2, 3, 4}, {0, 2}},
                            {{3, 4, 5, 6}, {1, 2}}, {{101, 103}, {}}, {{5, 1}, {1}},
                            {{3, 37}, {0}}};
  for (bool group_kernels : {false, true}) {
    SCOPED_TRACE(group_kernels ? "group kernels" : "device's kernels");
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    for (int op = Op::kMax; op <= Op::kCount_nonzero; ++op) {
      for (const AxesCase& c : cases) Check(static_cast<Op>(op), DataType::kFloat, c.dims, c.axes);
    }
  }
}

TEST_F(ReduceKernelTest, ElementTypesAndAccumulators) {
  const AxesCase cases[] = {{{5, 7}, {1}}, {{9, 6}, {0}}, {{4099}, {}}, {{3, 37}, {0}}};
  const DataType all[] = {DataType::kHalf,  DataType::kDouble, DataType::kInt8, DataType::kInt32,
                          DataType::kInt64, DataType::kUInt8,  DataType::kBool};
  for (DataType type : all) {
    const bool floating = TypeTraitsHelper::IsFloattingPoint(type);
    for (const AxesCase& c : cases) {
      for (Op op : {Op::kMax, Op::kMin, Op::kSum, Op::kAnd, Op::kCount_nonzero}) {
        if (type == DataType::kBool && op == Op::kSum) continue;
        Check(op, type, c.dims, c.axes);
      }
      if (floating) {
        for (Op op : {Op::kMean, Op::kVar, Op::kProd}) Check(op, type, c.dims, c.axes);
      }
    }
  }
}

TEST_F(ReduceKernelTest, IntegerSumsAndProductsAreExact) {
  // Beyond float's 24 bits: each sum and product is exact in 64 bits, by layout and input type.
  const double big = 1099511627777.0;  // 2^40 + 1
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {}, 1), DataType::kInt64, DataType::kInt64, {3},
                {big, 1, big}, {}),
            std::vector<double>{2 * big + 1});
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {0}, 1), DataType::kInt32, DataType::kInt64, {8, 2},
                std::vector<double>(16, 1073741824.0), {2}),
            (std::vector<double>{8589934592.0, 8589934592.0}));
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {}, 1), DataType::kUInt8, DataType::kInt64, {5000},
                std::vector<double>(5000, 255), {}),
            std::vector<double>{5000 * 255.0});
  EXPECT_EQ(Run(ReduceOption(Op::kProd, {1}, 1), DataType::kInt64, DataType::kInt64, {1, 30},
                std::vector<double>(30, 3), {1}),
            std::vector<double>{205891132094649.0});  // 3^30
  EXPECT_EQ(Run(ReduceOption(Op::kCount_nonzero, {}, 1), DataType::kInt8, DataType::kInt64,
                {16777217}, std::vector<double>(16777217, 1), {}),
            std::vector<double>{16777217});
  // float64 accumulates in double.
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {}, 1), DataType::kDouble, DataType::kDouble, {3},
                {1, std::ldexp(1.0, -40), std::ldexp(1.0, -40)}, {}),
            std::vector<double>{1 + std::ldexp(1.0, -39)});
}

// Half products round to half after every factor, as the framework multiplies half: 300 * 300
// is already inf, and 1e-4 * 1e-4 already 0, whatever the later factors. The reference
// multiplies in order, rounding each step.
TEST_F(ReduceKernelTest, HalfProductsRoundEveryStep) {
  struct Case {
    std::vector<long> dims;
    std::vector<int32_t> axes;
    std::vector<double> x;
  };
  const double third = CastTo(DataType::kHalf, 1.0 / 300);
  const std::vector<Case> cases = {
      {{3}, {}, {300, 300, third}},
      {{2, 3}, {1}, {300, 300, third, 1e-4, 1e-4, 1e4}},
      {{3, 2}, {0}, {300, 2, 300, 0.5, third, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << Shape(c.dims));
    std::vector<double> x = c.x;
    for (double& v : x) v = CastTo(DataType::kHalf, v);
    const bool columns = c.axes == std::vector<int32_t>{0} && c.dims.size() == 2;
    const long rows = columns ? c.dims[1] : (c.dims.size() == 2 ? c.dims[0] : 1);
    const long extent = columns ? c.dims[0] : c.dims.back();
    std::vector<double> want;
    for (long r = 0; r < rows; ++r) {
      double acc = 1;
      for (long k = 0; k < extent; ++k) {
        acc = CastTo(DataType::kHalf, acc * x[columns ? k * rows + r : r * extent + k]);
      }
      want.push_back(acc);
    }
    const std::vector<long> out_dims = rows == 1 && c.axes.empty() ? std::vector<long>{}
                                                                   : std::vector<long>{rows};
    const std::vector<double> got =
        Run(ReduceOption(Op::kProd, c.axes, 1), DataType::kHalf, DataType::kHalf, c.dims, x,
            out_dims);
    ExpectNearAs(DataType::kHalf, got, want, 0);
  }
}

// Double products whose partial products pass the range, above or below (these factors multiply
// exactly): the range rule holds for them; a NaN of an infinity and a true zero stays.
TEST_F(ReduceKernelTest, DoubleProductsPastTheRange) {
  const double big = std::numeric_limits<double>::max();
  const double sub = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> x;
    long pad;  // ones after the factors
    double want;
  };
  const std::vector<Case> cases = {
      {{big, 2, 0.5}, 0, inf},
      {{big, 2, 0.5}, 13, big},
      {{sub, 0.5, 4}, 0, 0},
      {{sub, 0.5, 4}, 20, 2 * sub},
      {{std::ldexp(1.0, 1000), std::ldexp(1.0, 1000), sub, -3}, 9000, -3 * std::ldexp(1.0, 926)},
      {{big, big, big, -0.0, 1}, 40, 0.0},
      {{big, 2, -inf, 0.0}, 40, std::nan("")},
      {{std::ldexp(1.0, -1000), std::ldexp(1.0, -1000), -inf}, 40, -inf},
  };
  for (const Case& c : cases) {
    std::vector<double> x = c.x;
    x.resize(c.x.size() + c.pad, 1.0);
    const long n = static_cast<long>(x.size());
    SCOPED_TRACE(::testing::Message() << "factors " << c.x.size() << " of " << n);
    std::vector<double> rows = x;
    rows.insert(rows.end(), x.begin(), x.end());
    for (const std::vector<double>& got :
         {Run(ReduceOption(Op::kProd, {}, 1), DataType::kDouble, DataType::kDouble, {n}, x, {}),
          Run(ReduceOption(Op::kProd, {1}, 1), DataType::kDouble, DataType::kDouble, {2, n}, rows,
              {2})}) {
      ExpectExactOrPastRange(DataType::kDouble, got, std::vector<double>(got.size(), c.want),
                             std::vector<bool>(got.size(), true), 0);
    }
  }
}

TEST_F(ReduceKernelTest, WholeTensorPassesReadEachElementOnce) {
  // Sizes with every kind of leftover before the vectors and runs that do not divide evenly; one
  // marked element at the start, at the leftover's edges, inside and at the end; in the device's
  // own kernels and in the work-group kernels of other devices (vectors of 4).
  for (auto [n, group_kernels] :
       {std::pair{4097L, false}, {4111L, false}, {4112L, false}, {70001L, false},
        {262157L, false}, {4099L, true}, {70001L, true}}) {
    std::optional<GroupKernels> groups;
    if (group_kernels) groups.emplace();
    const long leftover = n % (group_kernels ? 4 : 16);
    for (long at : {0L, std::max(leftover - 1, 0L), leftover, n / 2 + 1, n - 1}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " at " << at << " groups " << group_kernels);
      std::vector<double> x(static_cast<size_t>(n), 0.0);
      x[static_cast<size_t>(at)] = 3;
      EXPECT_EQ(Run(ReduceOption(Op::kSum, {}, 1), DataType::kFloat, DataType::kFloat, {n}, x, {}),
                std::vector<double>{3});
      EXPECT_EQ(Run(ReduceOption(Op::kMax, {}, 1), DataType::kFloat, DataType::kFloat, {n}, x, {}),
                std::vector<double>{3});
      EXPECT_EQ(Run(ReduceOption(Op::kOr, {}, 1), DataType::kFloat, DataType::kBool, {n}, x, {}),
                std::vector<double>{1});
      x[static_cast<size_t>(at)] = kNaN;
      for (Op op : {Op::kMin, Op::kMax}) {
        EXPECT_TRUE(std::isnan(
            Run(ReduceOption(op, {}, 1), DataType::kFloat, DataType::kFloat, {n}, x, {})[0]));
      }
    }
    EXPECT_EQ(Run(ReduceOption(Op::kCount_nonzero, {}, 1), DataType::kInt8, DataType::kInt64, {n},
                  std::vector<double>(static_cast<size_t>(n), 1), {}),
              std::vector<double>{static_cast<double>(n)});
  }
}

// Every operation over rows and outer-and-inner groups of every length a CPU device splits into a
// leftover and vectors differently: 1, a prime, every leftover of 16-element vectors, the vector
// widths ±1; whole tensors with every leftover too. Rows of any length from 16 on share the
// programs of their operation: a new length builds nothing.
TEST_F(ReduceKernelTest, EveryLeftoverOfEveryOperation) {
  std::vector<long> widths = {1, 2, 3, 4, 5, 7, 8, 9, 15, 37, 63, 64, 65, 127};
  for (long w = 16; w < 32; ++w) widths.push_back(w);
  const Op ops[] = {Op::kMax, Op::kMin,  Op::kSum, Op::kMean,          Op::kVar,
                    Op::kProd, Op::kAnd, Op::kOr,  Op::kCount_nonzero};
  for (Op op : ops) {
    for (long w : widths) {
      Check(op, DataType::kFloat, {3, w}, {1});
      Check(op, DataType::kFloat, {2, 3, w}, {0, 2});
    }
    // Columns and middle groups narrower than a CPU vector, and about the groups' sizes.
    for (long w : {1L, 2L, 3L, 5L, 6L, 7L, 13L, 15L, 255L, 257L, 1023L, 1025L}) {
      Check(op, DataType::kFloat, {3, w}, {0});
      Check(op, DataType::kFloat, {2, 3, w}, {1});
    }
    for (long n = 4097; n <= 4112; ++n) Check(op, DataType::kFloat, {n}, {});
  }
  for (DataType type : {DataType::kHalf, DataType::kDouble, DataType::kInt32, DataType::kUInt8}) {
    for (long w : {1L, 17L, 23L, 31L}) Check(Op::kSum, type, {3, w}, {1});
    Check(Op::kMax, type, {4105}, {});
  }
  for (Op op : ops) {
    const uint64_t before = cl::ProgramCache::singleton().builds();
    for (long w = 32; w < 64; ++w) Check(op, DataType::kFloat, {3, w}, {1});
    for (long n = 5000; n < 5016; ++n) Check(op, DataType::kFloat, {n}, {});
    EXPECT_EQ(cl::ProgramCache::singleton().builds(), before) << "op " << op;
  }
  // Rows of whole vectors and rows with a leftover share one program (an operation and type
  // not reduced above, so that the rows of 48 build it).
  ExpectNoProgramBuilt([&](long w) { Check(Op::kMin, DataType::kDouble, {3, w}, {1}); }, {48},
                       {49, 61, 80});
}

TEST_F(ReduceKernelTest, IntegerExtremaKeepTheirType) {
  // Maxima and minima of integers compare in the input type, beyond float's exact range too.
  const std::vector<double> x = {-9007199254740993.0, 5, 9007199254740000.0, -3, 7};
  for (auto [op, want] :
       {std::pair{Op::kMax, 9007199254740000.0}, std::pair{Op::kMin, -9007199254740993.0}}) {
    std::vector<double> got =
        Run(ReduceOption(op, {}, 1), DataType::kInt64, DataType::kInt64, {5}, x, {});
    EXPECT_EQ(got, std::vector<double>{want});
  }
}

TEST_F(ReduceKernelTest, VarianceCorrectionAndSingleElements) {
  // Fractional corrections that a float does not hold: a double variance takes them whole.
  for (double correction : {0.0, 0.5, 1.0, 2.0, 0.001, 1.0 / 3}) {
    Check(Op::kVar, DataType::kFloat, {6, 10}, {1}, correction);
    Check(Op::kVar, DataType::kDouble, {10, 6}, {0}, correction);
  }
  // 6 elements 0..5 have squared deviations 17.5; N - 0.001 in float would move it by 8e-12.
  const std::vector<double> var =
      Run(ReduceOption(Op::kVar, {0}, 0.001), DataType::kDouble, DataType::kDouble, {6},
          {0, 1, 2, 3, 4, 5}, {});
  EXPECT_NEAR(var[0], 17.5 / (6 - 0.001), 4e-16 * var[0]);
  // One element: 0 without correction, 0 / 0 with one.
  EXPECT_EQ(Run(ReduceOption(Op::kVar, {0}, 0), DataType::kFloat, DataType::kFloat, {1, 3},
                {1.5, -2, 4}, {3}),
            (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(std::isnan(Run(ReduceOption(Op::kVar, {0}, 1), DataType::kFloat, DataType::kFloat,
                             {1, 1}, {1.5}, {1})[0]));
  // A correction of N or more divides by zero: a constant input gives NaN.
  std::vector<double> got = Run(ReduceOption(Op::kVar, {1}, 4), DataType::kFloat, DataType::kFloat,
                                {1, 4}, {2, 2, 2, 2}, {1});
  EXPECT_TRUE(std::isnan(got[0]));
  // Equal values far from zero have no variance at all; a large offset loses nothing.
  for (const std::vector<long>& dims : {std::vector<long>{1, 300}, std::vector<long>{300, 1}}) {
    const std::vector<int32_t> axes = {dims[0] == 1 ? 1 : 0};
    EXPECT_EQ(Run(ReduceOption(Op::kVar, axes, 1), DataType::kFloat, DataType::kFloat, dims,
                  std::vector<double>(300, 0.1), {1}),
              std::vector<double>{0});
  }
  std::vector<double> offset(10);
  for (size_t i = 0; i < offset.size(); ++i) offset[i] = 1e8 + static_cast<double>(i) * 1e-4;
  ExpectNearAs(
      DataType::kDouble,
      Run(ReduceOption(Op::kVar, {}, 1), DataType::kDouble, DataType::kDouble, {10}, offset, {}),
      Reference(Op::kVar, DataType::kDouble, {10}, {}, offset, 1), 1e4);
  // Whole tensors above the two-pass threshold: runs of different lengths (one with the leftover,
  // empty ones) join into one variance, exactly for equal values far from zero, and far from
  // zero with a spread and a correction as a double reference gives them.
  Check(Op::kVar, DataType::kFloat, {5000}, {});
  for (long n : {4099L, 70001L}) {
    SCOPED_TRACE(::testing::Message() << "n " << n);
    EXPECT_EQ(Run(ReduceOption(Op::kVar, {}, 1), DataType::kFloat, DataType::kFloat, {n},
                  std::vector<double>(static_cast<size_t>(n), 1000.1), {}),
              std::vector<double>{0});
    std::vector<double> spread(static_cast<size_t>(n));
    // A step up every eighth of the tensor, so that the runs' means differ.
    for (size_t i = 0; i < spread.size(); ++i) {
      spread[i] = 4096 + static_cast<double>(i * 8 / spread.size() + i % 3) / 8;
    }
    for (double correction : {0.0, 1.0}) {
      ExpectNearAs(DataType::kFloat,
                   Run(ReduceOption(Op::kVar, {}, static_cast<float>(correction)),
                       DataType::kFloat, DataType::kFloat, {n}, spread, {}),
                   Reference(Op::kVar, DataType::kFloat, {n}, {}, spread, correction), 64, 1e-5);
    }
  }
}

TEST_F(ReduceKernelTest, ZeroDimensionalAndEmptyInputs) {
  // A zero-dimensional input is one element.
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {}, 1), DataType::kFloat, DataType::kFloat, {}, {2.5}, {}),
            std::vector<double>{2.5});
  // An empty reduced extent gives the identities; mean and variance are NaN.
  const std::vector<long> empty = {3, 0};
  EXPECT_EQ(Run(ReduceOption(Op::kSum, {1}, 1), DataType::kFloat, DataType::kFloat, empty, {}, {3}),
            (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(
      Run(ReduceOption(Op::kProd, {1}, 1), DataType::kFloat, DataType::kFloat, empty, {}, {3}),
      (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(Run(ReduceOption(Op::kAnd, {1}, 1), DataType::kFloat, DataType::kBool, empty, {}, {3}),
            (std::vector<double>{1, 1, 1}));
  EXPECT_TRUE(std::isnan(Run(ReduceOption(Op::kMean, {0}, 1), DataType::kFloat, DataType::kFloat,
                             {0, 2}, {}, {2})[1]));
  // Nothing to write: no work at all.
  EXPECT_TRUE(
      Run(ReduceOption(Op::kSum, {1}, 1), DataType::kFloat, DataType::kFloat, {0, 4}, {}, {0})
          .empty());
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Run(ReduceOption(Op::kMax, {1}, 1), DataType::kFloat, DataType::kFloat, empty, {}, {3});
      },
      "Reduce MAX over an empty extent has no identity: input [3,0]");
}

TEST_F(ReduceKernelTest, RefusesWhatItCannotReduce) {
  const TensorOption four(Shape({2, 3, 4, 5}), DataType::kFloat);
  Buffer x = Scratch(DataType::kFloat, 120);
  Buffer y = Scratch(DataType::kFloat, 120);
  const std::string axes_message =
      "Reduce only support consecutive axes or axes is [0,2] or [0,2,3]";
  for (const std::vector<int32_t>& axes :
       {std::vector<int32_t>{1, 3}, std::vector<int32_t>{0, 2}, std::vector<int32_t>{1, 1}}) {
    ExpectThrowWith<std::runtime_error>(
        [&] {
          Reduce::Create(queue().impl(), ReduceOption(Op::kSum, axes, 1), four, x,
                         TensorOption(Shape({6}), DataType::kFloat), y);
        },
        axes_message);
  }
  EXPECT_THROW(Reduce::Create(queue().impl(), ReduceOption(Op::kSum, {4}, 1), four, x, four, y),
               std::out_of_range);
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        Reduce::Create(queue().impl(), ReduceOption(Op::kUnknown, {1}, 1), four, x,
                       TensorOption(Shape({2, 4, 5}), DataType::kFloat), y);
      },
      "Unsupport reduce operator type: -1");
  // The output must hold the kept elements.
  EXPECT_THROW(Reduce::Create(queue().impl(), ReduceOption(Op::kSum, {1}, 1), four, x,
                              TensorOption(Shape({2, 4}), DataType::kFloat), y),
               std::runtime_error);
  // A buffer smaller than its tensor.
  EXPECT_THROW(Reduce::Create(queue().impl(), ReduceOption(Op::kSum, {1}, 1),
                              TensorOption(Shape({2, 300}), DataType::kFloat), x,
                              TensorOption(Shape({2}), DataType::kFloat), y),
               std::runtime_error);
  if (!session_impl()->bf16_supported_) {
    ExpectThrowWith<std::runtime_error>(
        [&] {
          Reduce::Create(queue().impl(), ReduceOption(Op::kSum, {1}, 1),
                         TensorOption(Shape({2, 3}), DataType::kBFloat), x,
                         TensorOption(Shape({2}), DataType::kFloat), y);
        },
        "Reduce input is bfloat16, which needs the device extension cl_kor_bhalf");
  }
}

}  // namespace
}  // namespace mira::testing
