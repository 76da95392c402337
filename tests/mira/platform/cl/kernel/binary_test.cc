/*
 * Runs the element-wise two-input kernel on the device and compares what comes back with values
 * worked out on the host. The broad sweep builds inputs with Values, sends them through Run, and
 * predicts an element by taking the arithmetic type from ComputeType, evaluating Reference in it
 * and casting to the output type. Several narrower tests use literal or directly computed results
 * instead, for signs, precision, NaN, zero divisors and fused scaling. The rest check that bad
 * operands are refused, that new row lengths need no new program, and that many queued kernels do
 * not disturb each other. Host values travel as double, so integer inputs and results must stay
 * within 2^53 to be exact.
 */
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

namespace mira::testing {
namespace {

using Op = BinaryOption::Type;

// Host values of one input, chosen per operator so that every case is defined: no zero divisor,
// positive bases for POW, shift counts within the narrowest type.
std::vector<double> Values(DataType type, const std::vector<long>& dims, Op op, bool divisor) {
  const bool floating = TypeTraitsHelper::IsFloattingPoint(type);
  const bool is_unsigned = type == DataType::kUInt8 || type == DataType::kUInt16 ||
                           type == DataType::kUInt32 || type == DataType::kUInt64;
  std::vector<double> values(Numel(dims));
  for (size_t i = 0; i < values.size(); ++i) {
    double v;
    if (!divisor) {
      // 7 and 15 share no factor, so 15 consecutive elements take each value from -7 to 7 once,
      // zero included: -7, 0, 7, -1 and so on. The cast to long comes before the subtraction
      // because size_t would wrap below zero.
      v = static_cast<double>(static_cast<long>(i * 7 % 15) - 7);
      // The bases become 0.5 to 4, strictly positive, so the fractional and negative exponents
      // below have a real, finite result.
      if (op == Op::kPow) v = std::fabs(v) / 2 + 0.5;
    } else if (op == Op::kBitwiseLeftShift || op == Op::kBitwiseRightShift) {
      // Counts run from 0 to 4, below the 8 bits of the narrowest type and never negative, which
      // the right shift in Reference needs.
      v = static_cast<double>(i % 5);
    } else if (op == Op::kPow) {
      // Exponents cycle through -1, -0.5, 0, 0.5 and 1.
      v = static_cast<double>(static_cast<long>(i % 5) - 2) / 2;
    } else {
      // Cycles through -4 to 4 in nine elements, starting -4, 1, -3, 2. The zero at i = 8 becomes
      // 3, so no divisor is zero.
      v = static_cast<double>(static_cast<long>(i * 5 % 9) - 4);
      if (v == 0) v = 3;
    }
    if (is_unsigned) v = std::fabs(v);
    // Adds 0, 0.25, 0.5 or 0.75. The step stays below 1, so a nonzero whole divisor cannot land on
    // zero: the closest is -1 + 0.75 = -0.25. POW is skipped to keep its bases and exponents in
    // the ranges set above.
    if (floating && op != Op::kPow) v += 0.25 * static_cast<double>(i % 4);
    // The tests feed these same values to Reference, so they are put through the type first;
    // otherwise host and device would start from different operands.
    values[i] = CastTo(type, v);
  }
  return values;
}

// x0 op x1 as the kernel defines it, in the compute type `accum` (arithmetic of half and float
// in single precision).
double Reference(Op op, DataType accum, float alpha, double a, double b) {
  const bool fp = TypeTraitsHelper::IsFloattingPoint(accum);
  // Brings a value to the precision of the arithmetic: integers go through their own type, double
  // stays as it is, and half and float both become float. It is applied to the operands, to a
  // floating alpha, to some quotients and to the final result.
  auto in_accum = [&](double v) {
    if (!fp) return CastTo(accum, v);
    return accum == DataType::kDouble ? v : static_cast<double>(static_cast<float>(v));
  };
  a = in_accum(a);
  b = in_accum(b);
  // Integer arithmetic drops the fraction of alpha before multiplying, so 1.5 acts as 1 and 2.5 as
  // 2.
  const double al = fp ? in_accum(alpha) : std::trunc(alpha);
  const int bits = static_cast<int>(TypeTraitsHelper::GetBits(accum));
  auto as_float = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  double r = 0;
  switch (op) {
    case Op::kAdd:
      // The floating sum is rounded once, with no separate rounding of b * al. The integer branch
      // can use plain double arithmetic as long as its terms stay within 2^53.
      r = fp ? std::fma(b, al, a) : a + b * al;
      break;
    case Op::kSub:
      r = fp ? std::fma(b, -al, a) : a - b * al;
      break;
    case Op::kMul:
      r = a * b * al;
      break;
    case Op::kDiv:
      r = fp ? in_accum(a / b) : std::trunc(a / b);
      break;
    case Op::kFloorDiv:
      // A floating quotient is rounded to the compute type before the floor, so one that rounds up
      // to a whole number yields that number. Integers floor the double quotient: -7 / 2 is -3.5
      // and gives -4, where DIV gives -3.
      r = std::floor(fp ? in_accum(a / b) : a / b);
      break;
    case Op::kGreater:
      r = a > b;
      break;
    case Op::kGreaterEqual:
      r = a >= b;
      break;
    case Op::kLess:
      r = a < b;
      break;
    case Op::kLessEqual:
      r = a <= b;
      break;
    case Op::kEqual:
      r = a == b;
      break;
    case Op::kNotEqual:
      r = a != b;
      break;
    case Op::kLogicalAnd:
      r = a != 0 && b != 0;
      break;
    case Op::kLogicalOr:
      r = a != 0 || b != 0;
      break;
    case Op::kLogicalXor:
      r = (a != 0) != (b != 0);
      break;
    case Op::kMod:
      // The quotient is taken in single precision before the floor, and the result follows the
      // divisor's sign: for -7 and 3, floor(-2.33) is -3 and -7 + 9 = 2.
      r = a - std::floor(as_float(a / b)) * b;
      break;
    case Op::kMinimum:
      // A comparison with NaN is false, so b is the result whenever either operand is NaN.
      // std::min or std::fmin would not keep this choice for both orders; MAXIMUM below follows
      // the same rule.
      r = a < b ? a : b;
      break;
    case Op::kMaximum:
      r = a > b ? a : b;
      break;
    case Op::kPow:
      r = std::pow(a, b);
      break;
    case Op::kPReLU:
      r = a > 0 ? a : a * b;
      break;
    case Op::kBitwiseAnd:
      r = static_cast<double>(static_cast<int64_t>(a) & static_cast<int64_t>(b));
      break;
    case Op::kBitwiseOr:
      r = static_cast<double>(static_cast<int64_t>(a) | static_cast<int64_t>(b));
      break;
    case Op::kBitwiseXor:
      r = static_cast<double>(static_cast<int64_t>(a) ^ static_cast<int64_t>(b));
      break;
    case Op::kBitwiseLeftShift:
      // A negative count gives 0, and other counts wrap at the width of the compute type.
      // Multiplying by a power of two avoids shifting a negative left operand: -7 shifted by 3 is
      // -7 * 8 = -56.
      r = b < 0 ? 0
                : static_cast<double>(static_cast<int64_t>(a) *
                                      (int64_t{1} << (static_cast<int>(b) % bits)));
      break;
    case Op::kBitwiseRightShift:
      // Flooring the division matches an arithmetic shift that keeps the sign: -7 shifted by 1 is
      // floor(-3.5) = -4, where integer division would give -3.
      r = std::floor(a / static_cast<double>(int64_t{1} << (static_cast<int>(b) % bits)));
      break;
    case Op::kRemainder: {
      // fmod takes the sign of the dividend, while the result here must take that of the divisor.
      // A nonzero remainder of the other sign is moved by one divisor: -7 and 3 give -1 + 3 = 2,
      // and 7 and -3 give 1 - 3 = -2.
      double m = std::fmod(a, b);
      r = m != 0 && (b < 0) != (m < 0) ? m + b : m;
      break;
    }
    default:
      // The failure is recorded but execution goes on with r = 0, so an operator added to the
      // lists below needs its own case here.
      ADD_FAILURE() << "no reference for " << op;
  }
  return in_accum(r);
}

// Integer inputs divide in float for a floating output (and always for MOD); an integer output
// of DIV is the truncating integer division; floating inputs keep their own precision.
DataType ComputeType(Op op, DataType t0, DataType t1, DataType y) {
  const DataType promoted = t0 == t1 ? t0 : TypeTraitsHelper::TypePromote(t0, t1);
  // This check has to come first: a floating pair keeps its promoted type even for MOD, and only
  // integer pairs reach the switch to float.
  if (TypeTraitsHelper::IsFloattingPoint(promoted)) return promoted;
  if (op == Op::kMod || (op == Op::kDiv && TypeTraitsHelper::IsFloattingPoint(y))) {
    return DataType::kFloat;
  }
  return promoted;
}

// Gives the tests one blocking round trip: upload both inputs, submit the kernel, read the output
// back. An operator passed alone converts to a BinaryOption, so tests that care about alpha must
// build the option themselves.
class BinaryKernelTest : public KernelTest {
 protected:
  // Runs the kernel and returns y read back as `y_type`.
  std::vector<double> Run(BinaryOption option, const HostTensor& x0, const HostTensor& x1,
                          DataType y_type, const std::vector<long>& y_dims) {
    Buffer b0 = Upload(x0);
    Buffer b1 = Upload(x1);
    Buffer y = Scratch(y_type, Numel(y_dims));
    queue().Submit<Binary>(option, x0.option(), b0, x1.option(), b1,
                           TensorOption(Shape(y_dims), y_type), y);
    return DownloadAs(y_type, y, Numel(y_dims));
  }
};

// Element types of the two inputs and of the output, which may all differ.
struct Pair {
  DataType t0;
  DataType t1;
  DataType y;
};

// Dimensions of the two inputs and the output. A shorter input is lined up with the output's last
// axes and repeated over the leading ones.
struct Layout {
  std::vector<long> x0;
  std::vector<long> x1;
  std::vector<long> y;
};

const Layout kFlat{{2, 3, 4}, {2, 3, 4}, {2, 3, 4}};
const Layout kRow{{5, 3}, {3}, {5, 3}};
// x1 repeats over the first three axes, which therefore act as a single axis of 2 * 3 * 4 = 24
// rows of 5.
const Layout kFolded{{2, 3, 4, 5}, {5}, {2, 3, 4, 5}};

const std::vector<Op> kFloatOps = {
    Op::kAdd,      Op::kSub,          Op::kMul,       Op::kDiv,        Op::kFloorDiv,
    Op::kGreater,  Op::kGreaterEqual, Op::kLess,      Op::kLessEqual,  Op::kEqual,
    Op::kNotEqual, Op::kLogicalAnd,   Op::kLogicalOr, Op::kLogicalXor, Op::kMod,
    Op::kMinimum,  Op::kMaximum,      Op::kPow,       Op::kPReLU,      Op::kRemainder};
// POW is absent because Values makes fractional bases and exponents for it; IntegerPowersAreExact
// checks integer powers with whole operands instead.
const std::vector<Op> kIntegerOps = {Op::kAdd,          Op::kSub,
                                     Op::kMul,          Op::kDiv,
                                     Op::kFloorDiv,     Op::kGreater,
                                     Op::kGreaterEqual, Op::kLess,
                                     Op::kLessEqual,    Op::kEqual,
                                     Op::kNotEqual,     Op::kLogicalAnd,
                                     Op::kLogicalOr,    Op::kLogicalXor,
                                     Op::kMod,          Op::kMinimum,
                                     Op::kMaximum,      Op::kPReLU,
                                     Op::kBitwiseAnd,   Op::kBitwiseLeftShift,
                                     Op::kBitwiseOr,    Op::kBitwiseRightShift,
                                     Op::kBitwiseXor,   Op::kRemainder};

// Every operator on the flat layout; a few across the broadcasting layouts and mixed types.
struct Case {
  Layout layout;
  Pair pair;
  std::vector<Op> ops;
};

TEST_F(BinaryKernelTest, MatchesReferenceOverTypesOperatorsAndLayouts) {
  const Pair f32{DataType::kFloat, DataType::kFloat, DataType::kFloat};
  const Pair i32{DataType::kInt32, DataType::kInt32, DataType::kInt32};
  const Pair f16{DataType::kHalf, DataType::kHalf, DataType::kHalf};
  // x0 can be negative while x1 cannot, and the output is wider than both, so results such as -7 -
  // 4 = -11 need correct sign handling in the promotion.
  const Pair i8u8{DataType::kInt8, DataType::kUInt8, DataType::kInt32};
  const Pair i64f32{DataType::kInt64, DataType::kFloat, DataType::kFloat};
  const Pair f64f32{DataType::kDouble, DataType::kFloat, DataType::kDouble};
  const std::vector<Op> some = {Op::kAdd, Op::kFloorDiv, Op::kRemainder, Op::kLessEqual,
                                Op::kMaximum};
  const std::vector<Case> cases = {
      {kFlat, f32, kFloatOps},
      {kFlat, i32, kIntegerOps},
      {kFlat, f16, {Op::kMul, Op::kDiv, Op::kPow}},
      {kRow, f32, some},
      {kRow, i32, some},
      {kRow, f16, some},
      {kRow, i8u8, some},
      {kRow, i64f32, some},
      {kFolded, f32, some},
      {kFolded, i32, some},
      {kFolded, f16, some},
      {kFolded, i8u8, some},
      {kFolded, f64f32, some},
  };
  // The fraction shows whether alpha is handled per type: the first ADD element, -7 and -4, gives
  // -13 in float but -11 in int32, where alpha is cut to 1.
  const float alpha = 1.5f;
  for (const Case& c : cases) {
    for (Op op : c.ops) {
      SCOPED_TRACE(::testing::Message()
                   << "op " << op << ", types " << c.pair.t0 << " " << c.pair.t1 << " -> "
                   << c.pair.y << ", x1 dims " << c.layout.x1.size());
      HostTensor x0{c.pair.t0, c.layout.x0, Values(c.pair.t0, c.layout.x0, op, false)};
      HostTensor x1{c.pair.t1, c.layout.x1, Values(c.pair.t1, c.layout.x1, op, true)};
      std::vector<double> y = Run(BinaryOption(op, alpha), x0, x1, c.pair.y, c.layout.y);
      const DataType accum = ComputeType(op, c.pair.t0, c.pair.t1, c.pair.y);
      // The tolerance is relative above 1 and absolute below it. Neighbouring half values are up
      // to about 1e-3 apart relative to their size, hence the wider bound. Integer results in this
      // sweep are small enough that 1e-6 amounts to equality.
      const double tolerance = c.pair.y == DataType::kHalf ? 1e-3 : op == Op::kPow ? 1e-5 : 1e-6;
      for (size_t i = 0; i < y.size(); ++i) {
        // Maps a flat output index to the input element that feeds it: output element 7 of a {5,
        // 3} layout reads element 1 of an x1 of {3}.
        double a = x0.values[BroadcastIndex(c.layout.y, x0.dims, i)];
        double b = x1.values[BroadcastIndex(c.layout.y, x1.dims, i)];
        // Two roundings in this order, first to the compute type inside Reference and then to the
        // output type. For half that means float first, so casting straight from double could
        // differ.
        double expected = CastTo(c.pair.y, Reference(op, accum, alpha, a, b));
        ASSERT_NEAR(y[i], expected, tolerance * std::max(1.0, std::fabs(expected)))
            << "element " << i << ": " << a << " op " << b;
      }
    }
  }
}

// Rows with and without a leftover share one program: rows of 64 build it, and rows of every
// leftover, a prime, about the work-group sizes and whole vectors again build none.
TEST_F(BinaryKernelTest, NewRowLengthsBuildNoProgram) {
  const DataType f32 = DataType::kFloat;
  const float alpha = 1.5f;
  // Runs five rows of length w against one repeated row and checks the values too, so a shared
  // program that mishandles a leftover fails even when nothing is rebuilt.
  const auto run = [&](long w) {
    const std::vector<long> dims = {5, w};
    const std::vector<long> row = {w};
    HostTensor x0{f32, dims, Values(f32, dims, Op::kSub, false)};
    HostTensor x1{f32, row, Values(f32, row, Op::kSub, true)};
    std::vector<double> y = Run(BinaryOption(Op::kSub, alpha), x0, x1, f32, dims);
    for (size_t i = 0; i < y.size(); ++i) {
      const double expected = CastTo(
          f32, Reference(Op::kSub, f32, alpha, x0.values[i], x1.values[i % row[0]]));
      ASSERT_NEAR(y[i], expected, 1e-6 * std::max(1.0, std::fabs(expected))) << "element " << i;
    }
  };
  ExpectNoProgramBuilt(run, {64}, {5, 6, 7, 8, 61, 63, 65, 127, 4097});
}

// The values the operators are defined by, each checked on one row of inputs.
TEST_F(BinaryKernelTest, IntegerDivisionsAndRemaindersFollowTheSignRules) {
  // One operator with its input type, output type and literal results, so these sign rules are
  // checked independently of Reference. The two DIV rows on int32 inputs differ only in output
  // type: 7 / 2 is 3 as an integer and 3.5 as a float.
  struct Row {
    Op op;
    DataType type;
    DataType y_type;
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> expected;
  };
  const DataType i32 = DataType::kInt32;
  const DataType f32 = DataType::kFloat;
  const std::vector<Row> rows = {
      {Op::kFloorDiv, i32, i32, {-7, 7, -7, 0, 5}, {2, -2, -2, -3, 5}, {-4, -4, 3, 0, 1}},
      {Op::kRemainder, i32, i32, {-7, 7, 6}, {3, -3, 3}, {2, -2, 0}},
      {Op::kRemainder, f32, f32, {-7.5, 7.5}, {2, -2}, {0.5, -0.5}},
      {Op::kMod, i32, i32, {-7, 7}, {3, 3}, {2, 1}},
      {Op::kDiv, i32, i32, {7, -7}, {2, 2}, {3, -3}},
      {Op::kDiv, i32, f32, {7, -7}, {2, 2}, {3.5, -3.5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << row.op << " " << row.type << " -> " << row.y_type);
    std::vector<long> dims = {static_cast<long>(row.a.size())};
    EXPECT_EQ(Run(row.op, {row.type, dims, row.a}, {row.type, dims, row.b}, row.y_type, dims),
              row.expected);
  }
}

// Integer powers are exact in their own width; a negative exponent truncates 1 / a^|b|.
TEST_F(BinaryKernelTest, IntegerPowersAreExact) {
  const std::vector<double> a = {3, -2, 5, 7, 1, -1, -1, 2, 2};
  const std::vector<double> b = {3, 3, 20, 0, -3, -3, -2, -1, 30};
  // 5^20 lies beyond both int32 and the whole numbers float holds exactly, yet below 2^53, so the
  // comparison in double is exact. 2^-1 is 0.5 and truncates to 0, while -1 keeps its sign for the
  // odd exponent -3 and loses it for -2.
  const std::vector<double> want = {27, -8, 95367431640625.0, 1, 1, -1, 1, 0, 1073741824.0};
  for (long n : {8L, 9L}) {  // vectors with and without a leftover
    std::vector<long> dims = {n};
    const std::vector<double> x(a.begin(), a.begin() + n), y(b.begin(), b.begin() + n);
    EXPECT_EQ(Run(Op::kPow, {DataType::kInt64, dims, x}, {DataType::kInt64, dims, y},
                  DataType::kInt64, dims),
              std::vector<double>(want.begin(), want.begin() + n));
  }
  std::vector<long> dims = {3};
  // 2^30 still fits int32, and 0^0 is defined as 1.
  EXPECT_EQ(Run(Op::kPow, {DataType::kInt32, dims, {2, -3, 0}},
                {DataType::kInt32, dims, {30, 5, 0}}, DataType::kInt32, dims),
            (std::vector<double>{1073741824.0, -243, 1}));
}

TEST_F(BinaryKernelTest, IntegerAlphaIsTruncated) {
  std::vector<long> dims = {6};
  HostTensor a{DataType::kInt32, dims, {1, 2, 3, 4, 5, 6}};
  HostTensor b{DataType::kInt32, dims, {10, 20, 30, 40, 50, 60}};
  // Alpha is cut to 2 before the product: 1 + 10 * 2 = 21. Truncating only the final sum would
  // give 26.
  EXPECT_EQ(Run(BinaryOption(Op::kAdd, 2.5f), a, b, DataType::kInt32, dims),
            (std::vector<double>{21, 42, 63, 84, 105, 126}));
  EXPECT_EQ(Run(BinaryOption(Op::kMul, 2.5f), a, b, DataType::kInt32, dims),
            (std::vector<double>{20, 80, 180, 320, 500, 720}));
}

// Add and sub fuse alpha times the second operand into the sum, as the host library does: the
// product neither overflows nor underflows on its own, and its rounding error survives. A double
// computation takes alpha unrounded; the others round it to float. Each row runs as one element
// and as a vector with a leftover.
TEST_F(BinaryKernelTest, AlphaIsFusedIntoTheSum) {
  struct Row {
    Op op;
    DataType type;
    double alpha;
    double a;
    double b;
    double expected;
  };
  const DataType f64 = DataType::kDouble;
  const DataType f32 = DataType::kFloat;
  const double tiny = std::numeric_limits<double>::min();
  // near_one is the next double above 1, and alpha_near_one is exact in float. Their product has a
  // last term of 2^-72 that double drops, so the fused sum with the negated rounded product is
  // 2^-72, where separate steps would give 0.
  const double near_one = 1.0 + 0x1p-52;
  const float alpha_near_one = 1.0f + 0x1p-20f;
  const double inf = std::numeric_limits<double>::infinity();
  // Held as double so that adding 2^102 in the last rows is exact; in float the addition would be
  // lost.
  const double flt_max = std::numeric_limits<float>::max();
  // In the overflow rows the product alone leaves the range but the sum does not: 2 * 1e308 -
  // 1e308 is 1e308, and in float 1.5 * 3e38 - 3e38 is 1.5e38.
  const std::vector<Row> rows = {
      // the product rounds to -0 alone; fused, the sum is a negative value below the subnormals
      {Op::kAdd, f64, 0x1p-100f, 0.0, -tiny, -0.0},
      // the product overflows alone
      {Op::kAdd, f64, 2.0f, -1e308, 1e308, std::fma(1e308, 2.0, -1e308)},
      {Op::kSub, f64, 2.0f, 1.7e308, 1e308, std::fma(1e308, -2.0, 1.7e308)},
      // the rounding error of the product survives
      {Op::kAdd, f64, alpha_near_one, -(near_one * alpha_near_one), near_one,
       std::fma(near_one, static_cast<double>(alpha_near_one), -(near_one * alpha_near_one))},
      {Op::kAdd, f32, 1.5, -3e38, 3e38,
       static_cast<double>(std::fma(3e38f, 1.5f, -3e38f))},
      {Op::kSub, f32, -1.5, -3e38, 3e38,
       static_cast<double>(std::fma(3e38f, 1.5f, -3e38f))},
      {Op::kAdd, f32, 1e-10, 0.0, -1e-38, -0.0},
      // a double alpha that float cannot hold, unrounded
      {Op::kAdd, f64, 0.1, -(near_one * 0.1), near_one, std::fma(near_one, 0.1, -(near_one * 0.1))},
      {Op::kSub, f64, -0.1, -(near_one * 0.1), near_one, std::fma(near_one, 0.1, -(near_one * 0.1))},
      // rounded to the nearest float: within half an ulp of float's largest, that value; past it,
      // the infinity
      {Op::kAdd, f32, flt_max + 0x1p102, 0.0, 1.0, flt_max},
      {Op::kAdd, f32, -(flt_max + 0x1p102), 0.0, 1.0, -flt_max},
      {Op::kAdd, f32, 1e300, 0.0, 1.0, inf},
  };
  for (const Row& row : rows) {
    for (long n : {1L, 67L}) {
      SCOPED_TRACE(::testing::Message() << "op " << row.op << " " << row.type << " alpha "
                                        << row.alpha << ", " << n << " elements");
      std::vector<long> dims = {n};
      std::vector<double> y = Run(BinaryOption(row.op, row.alpha),
                                  {row.type, dims, std::vector<double>(n, row.a)},
                                  {row.type, dims, std::vector<double>(n, row.b)}, row.type, dims);
      for (long i = 0; i < n; ++i) {
        ASSERT_EQ(y[i], row.expected) << "element " << i;
        // -0.0 equals 0.0, so only the sign bit tells the fused -0.0 from the +0.0 that adding a
        // separately rounded -0.0 to 0.0 would give.
        ASSERT_EQ(std::signbit(y[i]), std::signbit(row.expected)) << "element " << i;
      }
    }
  }
}

TEST_F(BinaryKernelTest, NaNComparesFalseAndMinimumKeepsItOnTheLeft) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<long> dims = {2};
  HostTensor a{DataType::kFloat, dims, {nan, 1}};
  HostTensor b{DataType::kFloat, dims, {1, nan}};
  auto run = [&](Op op) { return Run(op, a, b, DataType::kFloat, dims); };
  EXPECT_EQ(run(Op::kLess), (std::vector<double>{0, 0}));
  EXPECT_EQ(run(Op::kEqual), (std::vector<double>{0, 0}));
  EXPECT_EQ(run(Op::kNotEqual), (std::vector<double>{1, 1}));
  // MINIMUM picks the right operand when the comparison is false: (NaN, 1) gives 1 and (1, NaN)
  // gives NaN.
  std::vector<double> minimum = run(Op::kMinimum);
  EXPECT_EQ(minimum[0], 1);
  EXPECT_TRUE(std::isnan(minimum[1]));
}

// Integer division by zero and the most negative value divided by -1 have no defined result, but
// must not stop the process.
TEST_F(BinaryKernelTest, UndefinedIntegerDivisionsDoNotTrap) {
  std::vector<long> dims = {5};
  // The fourth pair has the quotient 2147483648, one past int32, and is expected to wrap back to
  // the most negative value with remainder 0. The last pair, 9 and 2, checks that an ordinary
  // neighbour is unaffected.
  HostTensor a{DataType::kInt32, dims, {7, -7, 0, -2147483648.0, 9}};
  HostTensor b{DataType::kInt32, dims, {0, 0, 0, -1, 2}};
  // Division by zero gives the quotient 0 and the remainder a (a == q * b + r still holds),
  // whatever the signs.
  EXPECT_EQ(Run(Op::kFloorDiv, a, b, DataType::kInt32, dims),
            (std::vector<double>{0, 0, 0, -2147483648.0, 4}));
  EXPECT_EQ(Run(Op::kDiv, a, b, DataType::kInt32, dims),
            (std::vector<double>{0, 0, 0, -2147483648.0, 4}));
  EXPECT_EQ(Run(Op::kRemainder, a, b, DataType::kInt32, dims),
            (std::vector<double>{7, -7, 0, 0, 1}));
}

// Doubles divide in double, and integers of an integer output exactly, beyond float's 2^24.
TEST_F(BinaryKernelTest, DivisionsKeepTheirOperandsPrecision) {
  std::vector<long> dims = {3};
  HostTensor a{DataType::kDouble, dims, {1, -7, 1e17 + 8}};
  HostTensor b{DataType::kDouble, dims, {3, 0.1, 3}};
  EXPECT_EQ(Run(Op::kDiv, a, b, DataType::kDouble, dims),
            (std::vector<double>{1.0 / 3, -7 / 0.1, (1e17 + 8) / 3}));
  // Floor division as the host computes it, from fmod: -7 // 0.1 is -70, although the quotient
  // in double is -70.00000000000001.
  EXPECT_EQ(Run(Op::kFloorDiv, a, b, DataType::kDouble, dims),
            (std::vector<double>{0, -70, std::floor((1e17 + 8) / 3)}));
  // 16777217 is 2^24 + 1 and 1099511627777 is 2^40 + 1; float would lose the final 1 of both.
  // -16777219 / 2 is -8388609.5 and truncates towards zero.
  HostTensor big{DataType::kInt64, dims, {16777217, -16777219, 1099511627777.0}};
  HostTensor two{DataType::kInt64, dims, {1, 2, 1}};
  EXPECT_EQ(Run(Op::kDiv, big, two, DataType::kInt64, dims),
            (std::vector<double>{16777217, -8388609, 1099511627777.0}));
}

TEST_F(BinaryKernelTest, HalfResultsAreTheFloatResultsRoundedToHalf) {
  std::vector<long> dims = {3, 37};
  std::vector<double> a(Numel(dims));
  std::vector<double> b(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = CastTo(DataType::kHalf, std::sin(static_cast<double>(i)) * 100);
    b[i] = CastTo(DataType::kHalf, std::cos(static_cast<double>(i)) * 3 + 0.1);
  }
  for (Op op : {Op::kAdd, Op::kMul, Op::kDiv}) {
    SCOPED_TRACE(::testing::Message() << "op " << op);
    // With alpha 1 the scaling drops out, so the plain float sum and product below are the
    // expected values.
    std::vector<double> y = Run(BinaryOption(op, 1.0f), {DataType::kHalf, dims, a},
                                {DataType::kHalf, dims, b}, DataType::kHalf, dims);
    for (size_t i = 0; i < y.size(); ++i) {
      float fa = static_cast<float>(a[i]);
      float fb = static_cast<float>(b[i]);
      // One float operation followed by one rounding to half, compared for equality. The product
      // of two halves needs at most 22 significant bits, so float holds it exactly.
      float exact = op == Op::kAdd ? fa + fb : op == Op::kMul ? fa * fb : fa / fb;
      ASSERT_EQ(y[i], CastTo(DataType::kHalf, exact)) << "element " << i;
    }
  }
}

TEST_F(BinaryKernelTest, RefusesUnknownOperatorsAndShortOrEmptyHostTensors) {
  TensorOption three(Shape({3}), DataType::kFloat);
  Buffer x = UploadAs(DataType::kFloat, {1, 2, 3});
  // Two floats take 8 bytes, while an output of three needs 12; these are the sizes quoted in the
  // message below.
  Buffer small = UploadAs(DataType::kFloat, {0, 0});
  ExpectThrowWith<std::invalid_argument>(
      [&] {
        Binary::Create(queue().impl(), BinaryOption(static_cast<Op>(25)), three, x, three, x, three,
                       x);
      },
      "Unsupport binary operator type: 25");
  ExpectThrowWith<std::runtime_error>(
      [&] { Binary::Create(queue().impl(), Op::kAdd, three, x, three, x, three, small); },
      "Tensor binary/y tensor size greater than buffer size: 12 vs 8");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Binary::Create(queue().impl(), Op::kAdd, three, x,
                       TensorOption(Shape({0}), DataType::kFloat), x, three, x);
      },
      "Tensor binary/x1 option is empty!");
}

TEST_F(BinaryKernelTest, RefusesInputsThatDoNotBroadcast) {
  // Eight floats are enough for each operand used here, so the shape is the only thing to refuse.
  // Shapes line up from the last axis, which puts 2 against 4 even though it equals the leading
  // axis.
  Buffer x = UploadAs(DataType::kFloat, {1, 2, 3, 4, 5, 6, 7, 8});
  ExpectThrowWith<std::runtime_error>(
      [&] {
        Binary::Create(queue().impl(), Op::kAdd, TensorOption(Shape({2, 4}), DataType::kFloat), x,
                       TensorOption(Shape({2}), DataType::kFloat), x,
                       TensorOption(Shape({2, 4}), DataType::kFloat), x);
      },
      "Binary input 1 of shape [2] does not broadcast to the output shape [2, 4]");
}

// The layout tables of a session are kept and shared between kernels, and dropped when too many
// accumulate: results stay right for more distinct layouts than are kept, all queued before any
// is read back.
TEST_F(BinaryKernelTest, ManyDistinctLayoutsQueuedTogether) {
  constexpr long kLayouts = 1100;
  std::vector<Buffer> outputs;
  for (long n = 1; n <= kLayouts; ++n) {
    std::vector<double> x0(2 * n);
    std::vector<double> x1(n);
    for (long i = 0; i < 2 * n; ++i) x0[i] = static_cast<double>(i);
    // For a given element the expected sum differs by 1000 between neighbouring n, so results
    // computed with another layout's data would show. The largest, 2199 + 1100000, is well below
    // 2^24 and exact in float.
    for (long i = 0; i < n; ++i) x1[i] = static_cast<double>(1000 * n);
    Buffer b0 = UploadAs(DataType::kFloat, x0);
    Buffer b1 = UploadAs(DataType::kFloat, x1);
    outputs.push_back(Scratch(DataType::kFloat, 2 * n));
    // b0 and b1 go out of scope at the end of this iteration, possibly before the kernel has run,
    // so the sums also depend on submitted work keeping its inputs alive.
    queue().Submit<Binary>(BinaryOption(Op::kAdd, 1.0f),
                           TensorOption(Shape({2, n}), DataType::kFloat), b0,
                           TensorOption(Shape({n}), DataType::kFloat), b1,
                           TensorOption(Shape({2, n}), DataType::kFloat), outputs.back());
  }
  // Reading back needs its own loop: a download inside the first one would let each kernel finish
  // before the next is queued.
  for (long n = 1; n <= kLayouts; ++n) {
    SCOPED_TRACE(n);
    std::vector<double> got = DownloadAs(DataType::kFloat, outputs[n - 1], 2 * n);
    for (long i = 0; i < 2 * n; ++i) {
      ASSERT_EQ(got[i], static_cast<double>(i + 1000 * n)) << "element " << i;
    }
  }
}

}  // namespace
}  // namespace mira::testing
