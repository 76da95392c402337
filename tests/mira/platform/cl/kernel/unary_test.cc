/*
 * Checks the unary, for-each unary and digamma kernels against host references computed in double.
 * For the unary kernel, Domain supplies inputs, Reference the exact function, and Expected applies
 * the roundings of the compute and output types, so a comparison is left with the device's own
 * error. Run and RunInPlace upload, submit and download, the latter with one buffer on both sides.
 * Other tests fix integer wrapping, decimals in rounding, triangular masks, program reuse, empty
 * tensors and error messages. The for-each tests run one function over a list of tensors, and
 * digamma has its own reference, Psi.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"
#include "mira/kernel/base/elementwise.h"

namespace mira::testing {
namespace {

using Op = UnaryOption::Type;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The functions that an integer input computes in float.
bool InFloat(Op op) {
  // Used twice: Expected picks the rounding from it, and the test over all functions picks the
  // output type for int32 inputs. A function that isn't listed counts as computed in float.
  switch (op) {
    case Op::kSquare:
    case Op::kAbs:
    case Op::kNegative:
    case Op::kPositive:
    case Op::kRound:
    case Op::kCeil:
    case Op::kFloor:
    case Op::kBitwiseNot:
    case Op::kSign:
    case Op::kTrunc:
      return false;
    default:
      return true;
  }
}

// Seven inputs inside the function's domain (seven elements: four lanes and a leftover of three).
std::vector<double> Domain(Op op, bool floating) {
  // Integer inputs need their own lists, because the fractions used for floating types would
  // collapse: 0.25 and 0.5 both become 0, where log and reciprocal aren't finite.
  if (!floating) {
    if (op == Op::kSqrt || op == Op::kRSqrt || op == Op::kLog || op == Op::kLog10 ||
        op == Op::kLog2 || op == Op::kACosH || op == Op::kReciprocal) {
      return {1, 2, 3, 4, 9, 16, 100};
    }
    // -1, 0 and 1 are the only integers in the domain of arccosine and arcsine. For the inverse
    // hyperbolic tangent the ends give infinities.
    if (op == Op::kACos || op == Op::kASin || op == Op::kATanH) return {-1, 0, 1, 0, -1, 0, 1};
    return {-7, -2, -1, 0, 1, 3, 12};
  }
  switch (op) {
    case Op::kSqrt:
    case Op::kRSqrt:
    case Op::kLog:
    case Op::kLog10:
    case Op::kLog2:
      return {0.25, 0.5, 1, 2, 3.5, 10, 1000};
    case Op::kACos:
    case Op::kASin:
    case Op::kATanH:
      return {-0.875, -0.5, -0.25, 0, 0.25, 0.5, 0.75};
    case Op::kACosH:
      return {1, 1.25, 1.5, 2, 4, 10, 100};
    case Op::kTan:
      // Stays inside the poles at about +-1.57, near which a tiny error in the argument becomes a
      // large one in the result.
      return {-1.25, -0.75, -0.5, 0, 0.5, 0.75, 1.25};
    case Op::kReciprocal:
      return {-4, -0.5, 0.25, 1, 2, 8, 10};
    case Op::kIsNan:
    case Op::kIsInf:
      return {kNaN, -kInf, kInf, 0, -1.5, 2, kNaN};
    case Op::kSign:
    case Op::kLogicalNot:
      // NaN and both zeros are the edge cases here: sign gives 0 for all three, while logical not
      // gives 1 for the zeros and 0 for NaN.
      return {kNaN, -0.0, 0, -2.5, 3, -0.25, 0.5};
    default:
      return {-3.75, -2.5, -0.5, 0, 0.5, 1.5, 2.5};
  }
}

// f(x) as the kernel defines it, exact in double; the caller rounds it to the compute type.
double Reference(Op op, double x, bool floating, double alpha) {
  switch (op) {
    case Op::kSqrt:
      return std::sqrt(x);
    case Op::kRSqrt:
      return 1 / std::sqrt(x);
    case Op::kSquare:
      return x * x;
    case Op::kExp:
      return std::exp(x);
    case Op::kLog:
      return std::log(x);
    case Op::kLog10:
      return std::log10(x);
    case Op::kLog2:
      return std::log2(x);
    case Op::kSin:
      return std::sin(x);
    case Op::kCos:
      return std::cos(x);
    case Op::kACos:
      return std::acos(x);
    case Op::kTan:
      return std::tan(x);
    case Op::kATan:
      return std::atan(x);
    case Op::kLogicalNot:
      return x == 0;
    case Op::kAbs:
      return std::fabs(x);
    case Op::kErf:
      return std::erf(x);
    case Op::kNegative:
      return -x;
    case Op::kPositive:
      return x;
    case Op::kRound: {
      // Integers come back unchanged whatever alpha asks for.
      if (!floating) return x;
      // The scale is 10 to the truncated alpha, and the scaled value is rounded to float before
      // ties are resolved to even. With alpha = 1, -3.75 becomes -37.5, then -38, then -3.8. With
      // alpha = -1, 155 becomes 15.5, then 16, then 160.
      const float scale = static_cast<float>(std::pow(10.0, std::trunc(alpha)));
      return std::nearbyint(static_cast<float>(x * scale)) / scale;
    }
    case Op::kCeil:
      return std::ceil(x);
    case Op::kFloor:
      return std::floor(x);
    case Op::kBitwiseNot:
      // The complement is taken in 64 bits and Expected converts it to the input type: 3 gives -4
      // and 0 gives -1.
      return static_cast<double>(~static_cast<int64_t>(x));
    case Op::kSinH:
      return std::sinh(x);
    case Op::kASin:
      return std::asin(x);
    case Op::kASinH:
      return std::asinh(x);
    case Op::kCosH:
      return std::cosh(x);
    case Op::kACosH:
      return std::acosh(x);
    case Op::kTanH:
      return std::tanh(x);
    case Op::kATanH:
      return std::atanh(x);
    case Op::kReciprocal:
      return 1 / x;
    case Op::kIsNan:
      return std::isnan(x);
    case Op::kIsInf:
      return std::isinf(x);
    case Op::kSign:
      // NaN fails both comparisons and yields 0.
      return x > 0 ? 1 : x < 0 ? -1 : 0;
    case Op::kTrunc:
      return std::trunc(x);
    default:
      // Records the failure and goes on to return 0. The fatal macros of the test library need a
      // function returning void. kTril ends up here as well, since its result depends on the
      // position and not just the value.
      ADD_FAILURE() << "no reference for " << op;
      return 0;
  }
}

// Expected outputs: computed exactly, rounded to the compute type (float for half and float
// inputs and for forced integer inputs), then stored as the output type.
std::vector<double> Expected(Op op, DataType in, DataType out, const std::vector<double>& x,
                             double alpha = 0) {
  const bool floating = TypeTraitsHelper::IsFloattingPoint(in);
  std::vector<double> y;
  for (double v : x) {
    double r = Reference(op, v, floating, alpha);
    // Functions that stay in integers are rounded to the input type first, before the output
    // conversion.
    if (!floating && !InFloat(op)) r = CastTo(in, r);
    // Left out for double and for results that stay integral, since float would drop bits beyond
    // 24. A half result is therefore rounded twice, to float here and to half by the conversion
    // below.
    if (in != DataType::kDouble && (floating || InFloat(op))) r = static_cast<float>(r);
    y.push_back(CastTo(out, r));
  }
  return y;
}

class UnaryKernelTest : public KernelTest {
 protected:
  // Runs the kernel from `x` (dims {n} unless given) into a fresh output of `out`.
  static std::vector<double> Run(const UnaryOption& option, DataType in, DataType out,
                                 const std::vector<double>& x, std::vector<long> dims = {}) {
    if (dims.empty()) dims = {static_cast<long>(x.size())};
    Buffer input = UploadAs(in, x);
    Buffer output = Scratch(out, x.size());
    queue().Submit<Unary>(option, TensorOption(Shape(dims), in), input,
                          TensorOption(Shape(dims), out), output);
    return DownloadAs(out, output, x.size());
  }

  // Runs the kernel with one buffer as input and output.
  static std::vector<double> RunInPlace(const UnaryOption& option, DataType type,
                                        const std::vector<double>& x, int times = 1,
                                        std::vector<long> dims = {}) {
    if (dims.empty()) dims = {static_cast<long>(x.size())};
    Buffer data = UploadAs(type, x);
    const TensorOption desc(Shape(dims), type);
    // The runs share one buffer, so each reads what the one before wrote.
    for (int i = 0; i < times; ++i) queue().Submit<Unary>(option, desc, data, desc, data);
    return DownloadAs(type, data, x.size());
  }
};

// Every function over the floating types and an integer type, against the host reference.
TEST_F(UnaryKernelTest, EveryFunctionMatchesTheReference) {
  const DataType f16 = DataType::kHalf;
  const DataType f32 = DataType::kFloat;
  const DataType f64 = DataType::kDouble;
  const DataType i32 = DataType::kInt32;
  // Walks through the operator codes by number. 34 is the first one the kernel refuses, as the
  // test of bad codes shows.
  for (int code = 0; code <= 33; ++code) {
    const Op op = static_cast<Op>(code);
    // The mask needs matrix dimensions and has its own test below.
    if (op == Op::kTril) continue;
    SCOPED_TRACE(::testing::Message() << "op " << code);
    // An int32 input is stored as float when the function is computed in float, so that the
    // fraction is checked too. Otherwise the output stays int32.
    std::vector<std::pair<DataType, DataType>> types = {{i32, InFloat(op) ? f32 : i32}};
    // The bitwise complement is run on integers only.
    if (op != Op::kBitwiseNot) types.insert(types.end(), {{f32, f32}, {f16, f16}, {f64, f64}});
    for (const auto& [in, out] : types) {
      SCOPED_TRACE(::testing::Message() << "in " << in << " out " << out);
      std::vector<double> x = Domain(op, TypeTraitsHelper::IsFloattingPoint(in));
      // Gives the reference the same argument that the device reads from its buffer.
      for (double& v : x) v = CastTo(in, v);
      // The device's transcendental functions are within a few units in the last place.
      const double ulps = out == f16 ? 1 : 8;
      // Alpha 1 matters to rounding, which then keeps one decimal.
      ExpectNearAs(out, Run(UnaryOption(op, 1.0f), in, out, x), Expected(op, in, out, x, 1), ulps);
    }
  }
}

// Large arguments need the accurate built-ins: a fast approximation loses every digit there.
TEST_F(UnaryKernelTest, TrigonometryIsAccurateForLargeArguments) {
  // Each of these is exactly representable in float, so the argument carries no error of its own
  // and a difference comes from the function.
  const std::vector<double> x = {1099511627776.0, 1e6, -3e5, 12345.678f};
  for (Op op : {Op::kSin, Op::kCos}) {
    SCOPED_TRACE(::testing::Message() << "op " << op);
    for (DataType type : {DataType::kFloat, DataType::kDouble}) {
      std::vector<double> in = x;
      for (double& v : in) v = CastTo(type, v);
      ExpectNearAs(type, Run(UnaryOption(op, 1.0f), type, type, in),
                   Expected(op, type, type, in, 1), 8);
    }
  }
}

// Far from 0 tanh is +-1 exactly, as the host's is: one unit short of 1 turns 1 - tanh and
// 1 + tanh (gradients, the tanh form of GeLU) into large errors.
TEST_F(UnaryKernelTest, TanHReachesOne) {
  const double inf = std::numeric_limits<double>::infinity();
  // At 10 the distance of tanh from 1 is about 4e-9, below half a float step, so float and half
  // must give exactly 1. Double can still tell it from 1, hence the one unit allowed there.
  const std::vector<double> x = {-1e4, -30, -20, -10, 10, 20, 30, 1e4, -inf, inf, kNaN};
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    SCOPED_TRACE(type);
    ExpectNearAs(type, Run(UnaryOption(Op::kTanH, 1.0f), type, type, x),
                 Expected(Op::kTanH, type, type, x), type == DataType::kDouble ? 1 : 0);
  }
}

// Integers that stay integers: wrapping negation of unsigned bytes, square in the input type,
// a bool input computed in float.
TEST_F(UnaryKernelTest, IntegerTypesComputeInTheirOwnTypeUnlessForced) {
  const DataType u8 = DataType::kUInt8;
  // Negation wraps modulo 256: 1 gives 255, 200 gives 56 and 255 gives 1.
  EXPECT_EQ(Run(Op::kNegative, u8, u8, {0, 1, 2, 200, 255}),
            (std::vector<double>{0, 255, 254, 56, 1}));
  // 16 * 16 = 256 wraps to 0 and 17 * 17 = 289 wraps to 33. Computing in float and converting
  // later need not give these values.
  EXPECT_EQ(Run(Op::kSquare, u8, u8, {3, 16, 17}), (std::vector<double>{9, 0, 33}));
  // -32767 is the lowest int16 value whose absolute value still fits the type.
  EXPECT_EQ(Run(Op::kAbs, DataType::kInt16, DataType::kInt16, {-3, 4, -32767}),
            (std::vector<double>{3, 4, 32767}));
  EXPECT_EQ(Run(Op::kLogicalNot, DataType::kBool, DataType::kBool, {0, 1, 1, 0}),
            (std::vector<double>{1, 0, 0, 1}));
  EXPECT_EQ(Run(UnaryOption(Op::kRound, 2.0f), DataType::kInt64, DataType::kInt64, {7, -9}),
            (std::vector<double>{7, -9}));
}

// ROUND keeps trunc(alpha) decimals, halves to even.
TEST_F(UnaryKernelTest, RoundKeepsTheGivenDecimals) {
  const DataType f32 = DataType::kFloat;
  struct Case {
    float alpha;
    std::vector<double> x;
  };
  // Alpha 2.9 must act as 2, so 1.2345 becomes 1.23 in both cases. With two decimals -0.125 is a
  // tie, -12.5, and goes to -0.12. With -1 the tens are kept, so 123 becomes 120.
  const Case cases[] = {{0.0f, {2.5, 3.5, -1.5, 0.4999}},
                        {2.0f, {1.2345, -0.125, 7.0}},
                        {2.9f, {1.2345}},
                        {-1.0f, {123, 155, -1234}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    std::vector<double> x = c.x;
    for (double& v : x) v = CastTo(f32, v);
    ExpectNearAs(f32, Run(UnaryOption(Op::kRound, c.alpha), f32, f32, x),
                 Expected(Op::kRound, f32, f32, x, c.alpha), 0);
  }
  // Literal results check the ties without going through the host reference: 2.5 goes down to 2,
  // 3.5 up to 4.
  EXPECT_EQ(Run(UnaryOption(Op::kRound, 0.0f), f32, f32, {2.5, 3.5, -2.5}),
            (std::vector<double>{2, 4, -2}));
}

// In place and out of place agree on every leftover (5, 6 and 7 elements), and a second
// application works on the first one's results.
TEST_F(UnaryKernelTest, InPlaceEqualsOutOfPlace) {
  const DataType f32 = DataType::kFloat;
  for (long n : {1L, 3L, 5L, 6L, 7L, 10L}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    // Starts at 1 so that the square root is defined. The largest input, 10, has an exponential of
    // about 22026, which half can still hold.
    for (long i = 0; i < n; ++i) x[i] = i + 1;
    std::vector<double> negated(x);
    for (double& v : negated) v = -v;
    // An element negated twice within one run would come back with its old sign and fail here.
    EXPECT_EQ(RunInPlace(Op::kNegative, f32, x), negated);
    EXPECT_EQ(RunInPlace(Op::kNegative, f32, x, 2), x);
    // Both sides are device results, so they must agree exactly, without a tolerance.
    EXPECT_EQ(RunInPlace(Op::kSqrt, f32, x), Run(Op::kSqrt, f32, f32, x));
    EXPECT_EQ(RunInPlace(Op::kExp, DataType::kHalf, x),
              Run(Op::kExp, DataType::kHalf, DataType::kHalf, x));
  }
}

// TRIL keeps element (i, j) where j - i <= trunc(alpha), per matrix of the batch.
// Counts with and without a leftover share one program: 64 elements build it, and counts of
// every leftover, primes and about the group sizes build none, out of place and in place.
TEST_F(UnaryKernelTest, NewElementCountsBuildNoProgram) {
  const DataType f32 = DataType::kFloat;
  // Checks the results as well as the program count, so a program shared between lengths must also
  // treat each leftover correctly. The inputs cycle through 37 values from -3 to 6.
  const auto run = [&](long n) {
    std::vector<double> x(n);
    for (long i = 0; i < n; ++i) x[i] = 0.25 * static_cast<double>(i % 37) - 3;
    ExpectNearAs(f32, Run(UnaryOption(Op::kExp, 1.0f), f32, f32, x),
                 Expected(Op::kExp, f32, f32, x, 1), 8);
    std::vector<double> negated(x);
    for (double& v : negated) v = -v;
    EXPECT_EQ(RunInPlace(Op::kNegative, f32, x), negated);
  };
  // The first list may build programs. The lengths in the second must then run without building
  // another.
  ExpectNoProgramBuilt(run, {64}, {5, 6, 7, 8, 61, 63, 65, 127, 4097});
}

TEST_F(UnaryKernelTest, TrilMasksAboveTheDiagonal) {
  struct Case {
    std::vector<long> dims;
    float alpha;
    DataType type;
  };
  // Alpha -0.5 truncates to 0 and keeps the diagonal, where rounding down to -1 would clear it. In
  // the half case of 1031 columns the largest kept value is 1040, which half stores exactly.
  // Larger inputs there are masked to 0.
  const Case cases[] = {{{3, 3}, 0.0f, DataType::kFloat},    {{3, 3}, 1.0f, DataType::kFloat},
                        {{3, 3}, -1.0f, DataType::kFloat},   {{3, 3}, -0.5f, DataType::kFloat},
                        {{2, 3, 4}, 0.0f, DataType::kInt32}, {{5, 6}, 2.0f, DataType::kHalf},
                        {{4, 1}, 0.0f, DataType::kDouble},   {{3, 5}, 1.0f, DataType::kFloat},
                        {{2, 7}, 0.0f, DataType::kFloat},    {{4, 9}, -2.0f, DataType::kInt32},
                        {{3, 255}, 0.0f, DataType::kFloat},  {{2, 257}, 3.0f, DataType::kFloat},
                        {{2, 1031}, 7.0f, DataType::kHalf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dims " << Shape(c.dims) << " alpha " << c.alpha);
    const long rows = c.dims[c.dims.size() - 2];
    const long cols = c.dims.back();
    std::vector<double> x(Numel(c.dims));
    std::vector<double> want(x.size());
    for (size_t k = 0; k < x.size(); ++k) {
      // No input is zero, so a masked element can always be told from a kept one.
      x[k] = static_cast<double>(k) + 1;
      // The row number restarts with each matrix of the batch: for {2, 3, 4}, k = 17 gives 17 / 4
      // = 4, then 4 % 3 = 1, so the element is row 1, column 1 of the second matrix.
      const long i = static_cast<long>(k / cols) % rows;
      const long j = static_cast<long>(k % cols);
      want[k] = j - i <= std::trunc(c.alpha) ? x[k] : 0;
    }
    EXPECT_EQ(Run(UnaryOption(Op::kTril, c.alpha), c.type, c.type, x, c.dims), want);
    EXPECT_EQ(RunInPlace(UnaryOption(Op::kTril, c.alpha), c.type, x, 1, c.dims), want);
  }
}

TEST_F(UnaryKernelTest, EmptyTensorsCompleteWithoutWork) {
  const TensorOption empty(Shape({0}), DataType::kFloat);
  // A default-constructed buffer goes with the empty shapes. The test passes when neither
  // submitting nor waiting throws.
  Buffer none;
  queue().Submit<Unary>(Op::kSqrt, empty, none, empty, none);
  queue().Submit<Unary>(UnaryOption(Op::kTril, 0.0f), TensorOption(Shape({0, 3}), DataType::kFloat),
                        none, TensorOption(Shape({0, 3}), DataType::kFloat), none);
  queue().Wait();
}

TEST_F(UnaryKernelTest, RefusesBadCodesAndOperands) {
  const DataType f32 = DataType::kFloat;
  const TensorOption three(Shape({3}), f32);
  Buffer x = UploadAs(f32, {1, 2, 3});
  Buffer small = UploadAs(f32, {1, 2});
  // One code just past the last operator and one below the first.
  for (int code : {34, -1}) {
    ExpectThrowWith<std::invalid_argument>(
        [&] { Unary::Create(queue().impl(), static_cast<Op>(code), three, x, three, x); },
        "Unsupport unary operator type: " + std::to_string(code));
  }
  // The output shape needs three floats, 12 bytes, and the buffer holds two, 8 bytes.
  ExpectThrowWith<std::runtime_error>(
      [&] { Unary::Create(queue().impl(), Op::kExp, three, x, three, small); },
      "Unary output tensor size greater than buffer size: 12 vs 8");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        // Here the short buffer fits its own shape, so it is the element counts that disagree.
        Unary::Create(queue().impl(), Op::kExp, three, x, TensorOption(Shape({2}), f32), small);
      },
      "Unary output has 2 elements, input has 3!");
  // The mask needs a row and a column dimension and this shape has one, which is reported as
  // out_of_range, unlike the operand errors above.
  EXPECT_THROW(Unary::Create(queue().impl(), UnaryOption(Op::kTril, 0.0f), three, x, three, x),
               std::out_of_range);
}

// ---- for-each unary ---------------------------------------------------------------------------

class ForEachUnaryKernelTest : public KernelTest {
 protected:
  // Entry i of options describes entry i of buffers, so both lists must keep the same length and
  // order.
  struct Lists {
    std::vector<TensorOption> options;
    std::vector<Buffer> buffers;
  };

  static Lists Make(const std::vector<HostTensor>& tensors) {
    Lists lists;
    for (const HostTensor& t : tensors) {
      lists.options.push_back(t.option());
      lists.buffers.push_back(Upload(t));
    }
    return lists;
  }

  static ForEachUnaryOption Option(int type) {
    ForEachUnaryOption option;
    option.type_ = type;
    return option;
  }

  // Asks the backend directly, past the front-end's own checks.
  static Kernel Create(int type, const Lists& x, const Lists& y) {
    const ForEachUnaryOption option = Option(type);
    // The kernel is chosen by name and only created here. The caller has to enqueue it.
    return queue().impl()->CreateKernel("ForEachUnary", option, std::as_const(x.options),
                                        std::as_const(x.buffers), std::as_const(y.options),
                                        std::as_const(y.buffers));
  }
};

TEST_F(ForEachUnaryKernelTest, AppliesTheFunctionToEveryEntry) {
  const DataType f32 = DataType::kFloat;
  const DataType i32 = DataType::kInt32;
  const DataType i16 = DataType::kInt16;
  // SQRT of integers into floats, on 5 and 3 elements.
  Lists x = Make({{i32, {5}, {1, 4, 9, 16, 25}}, {i32, {3}, {36, 49, 64}}});
  // The zeros are placeholders that give the outputs their size and type.
  Lists y = Make({{f32, {5}, std::vector<double>(5)}, {f32, {3}, std::vector<double>(3)}});
  queue().Enqueue(Create(0, x, y));
  EXPECT_EQ(DownloadAs(f32, y.buffers[0], 5), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(DownloadAs(f32, y.buffers[1], 3), (std::vector<double>{6, 7, 8}));
  // ABS stays in int16; ROUND rounds half to even; the last entry is in place.
  Lists a = Make({{i16, {3}, {-3, 5, -32767}}, {f32, {4}, {2.5, -1.5, 0.5, 3.5}}});
  Lists b = Make({{i16, {3}, std::vector<double>(3)}, {f32, {4}, std::vector<double>(4)}});
  queue().Enqueue(Create(10, a, b));
  EXPECT_EQ(DownloadAs(i16, b.buffers[0], 3), (std::vector<double>{3, 5, 32767}));
  // The input is the result of ABS, so the float entry rounds 2.5, 1.5, 0.5 and 3.5 to 2, 2, 0 and
  // 4. The int16 entry takes part too but was read back before.
  queue().Enqueue(Create(13, b, b));
  EXPECT_EQ(DownloadAs(f32, b.buffers[1], 4), (std::vector<double>{2, 2, 0, 4}));
  // NEGATIVE in place twice on seven elements.
  Lists c = Make({{f32, {7}, {1, 2, 3, 4, 5, 6, 7}}});
  queue().Enqueue(Create(12, c, c));
  queue().Enqueue(Create(12, c, c));
  EXPECT_EQ(DownloadAs(f32, c.buffers[0], 7), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ForEachUnaryKernelTest, EmptyListsCompleteAsNoOp) {
  Lists none;
  queue().Enqueue(Create(0, none, none));
  queue().Wait();
}

TEST_F(ForEachUnaryKernelTest, RefusesUnequalListsAndBadCodes) {
  const DataType f32 = DataType::kFloat;
  Lists two = Make({{f32, {2}, {1, 2}}, {f32, {2}, {3, 4}}});
  Lists one = Make({{f32, {2}, {1, 2}}});
  ExpectThrowWith<std::runtime_error>([&] { Create(0, two, one); },
                                      "ForEachUnary lists must have the same size!");
  // One option against two buffers. The same lists serve as input and output, so the two sides
  // agree with each other and the mismatch is inside each side.
  Lists mixed = one;
  mixed.buffers.push_back(mixed.buffers.front());
  ExpectThrowWith<std::runtime_error>([&] { Create(0, mixed, mixed); },
                                      "ForEachUnary lists must have the same size!");
  ExpectThrowWith<std::invalid_argument>([&] { Create(22, one, one); },
                                         "Unsupport foreachunary operator type: 22");
  // Empty lists don't excuse a bad code, though they are a no-op with a good one.
  ExpectThrowWith<std::invalid_argument>([&] { Create(-1, Lists(), Lists()); },
                                         "Unsupport foreachunary operator type: -1");
}

// ---- digamma ------------------------------------------------------------------------------------

// Digamma in double: recurrence up to 20, then the asymptotic series; reflection below 0.
double Psi(double x) {
  // The sign of zero decides from which side the pole is approached, and == can't tell -0.0 from
  // 0.0.
  if (x == 0) return std::signbit(x) ? kInf : -kInf;
  // Negative integers are poles without a one-sided limit. Negative infinity equals its own
  // truncation and gives NaN here, so this must come before the test for infinity.
  if (std::isnan(x) || (x < 0 && x == std::trunc(x))) return kNaN;
  if (std::isinf(x)) return kInf;
  // Recurses once at most, since 1 - x is above 1 for a negative x.
  if (x < 0) return Psi(1 - x) - M_PI / std::tan(M_PI * x);
  double result = 0;
  // Each step uses psi(x) = psi(x + 1) - 1 / x. From 9.5 it takes eleven steps to 20.5, and an
  // argument of 20 or more skips the loop.
  for (; x < 20; x += 1) result -= 1 / x;
  // x is at least 20 by now, so z is at most 1/400 and the few terms of the series are enough.
  const double z = 1 / (x * x);
  return result + std::log(x) - 0.5 / x -
         z * (1.0 / 12 - z * (1.0 / 120 - z * (1.0 / 252 - z * (1.0 / 240 - z / 132))));
}

TEST_F(UnaryKernelTest, DigammaMatchesTheReference) {
  const DataType f32 = DataType::kFloat;
  const std::vector<double> x = {0.0, -0.0, -2,   -kInf, kNaN, kInf, 1,   2,
                                 9.5, 10,   0.25, -2.5,  1e18, 3.75, -0.5};
  for (DataType in : {f32, DataType::kHalf, DataType::kDouble}) {
    SCOPED_TRACE(in);
    std::vector<double> xs = x;
    for (double& v : xs) v = CastTo(in, v);
    Buffer input = UploadAs(in, xs);
    Buffer output = Scratch(f32, xs.size());
    const Shape shape({static_cast<long>(xs.size())});
    queue().Submit<Digamma>(TensorOption(shape, in), input, TensorOption(shape, f32), output);
    std::vector<double> want;
    // The inner cast rounds the argument to float even for double inputs, because a float output
    // is computed in float. The outer cast rounds the result as the output stores it.
    for (double v : xs) want.push_back(static_cast<float>(Psi(static_cast<float>(v))));
    ExpectNearAs(f32, DownloadAs(f32, output, xs.size()), want, 16, 1e-6);
  }
  // Double elements are computed in double.
  {
    const DataType f64 = DataType::kDouble;
    const std::vector<double> xs = {0.25, -2.5, 3.75, 9.5, 123.456, 1e-3};
    const TensorOption desc(Shape({static_cast<long>(xs.size())}), f64);
    Buffer input = UploadAs(f64, xs);
    Buffer output = Scratch(f64, xs.size());
    queue().Submit<Digamma>(desc, input, desc, output);
    std::vector<double> want;
    for (double v : xs) want.push_back(Psi(v));
    ExpectNearAs(f64, DownloadAs(f64, output, xs.size()), want, 64);
  }
  // Integer inputs convert to float; an integer output truncates.
  Buffer input = UploadAs(DataType::kInt32, {1, 3, 100});
  Buffer output = Scratch(DataType::kInt32, 3);
  const TensorOption three(Shape({3}), DataType::kInt32);
  queue().Submit<Digamma>(three, input, three, output);
  // The exact values are about -0.58, 0.92 and 4.60. Rounding to nearest would give -1, 1 and 5.
  EXPECT_EQ(DownloadAs(DataType::kInt32, output, 3), (std::vector<double>{0, 0, 4}));
}

}  // namespace
}  // namespace mira::testing
