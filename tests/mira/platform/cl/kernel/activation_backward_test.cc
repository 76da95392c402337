/*
 * Checks activation gradient kernels on an OpenCL queue against formulas worked out in double on
 * the host. Members() pairs a kernel factory with its formula. Run uploads a gradient and a
 * forward operand, enqueues the kernel and downloads the result, while Expected applies the
 * formula to the same numbers. The tests feed this pair with branch points, extreme values,
 * aliased buffers, mixed types and empty tensors. GLU takes an axis and a gradient half the size
 * of its input, so it has its own tests with an index-by-index reference.
 */
#include "mira/kernel/train/activation_backward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/expect_throw.h"
#include "kernel_test_util.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Sigmoid(double t) { return 1 / (1 + std::exp(-t)); }

// Requests one gradient kernel: (g, forward operand, result) with their descriptions.
using Create = std::function<Kernel(const TensorOption&, const Buffer&, const TensorOption&,
                                    const Buffer&, const TensorOption&, Buffer&)>;

// Wraps a front-end Create, with its option record where it takes one.
template <typename Op, typename... Option>
Create Via(const Option&... option) {
  // Captures the option records by value, because the returned Create outlives the locals of
  // Members() that it is built from. With no option the pack is empty and the gradient's
  // description follows the queue directly.
  return [=](const TensorOption& go, const Buffer& g, const TensorOption& xo, const Buffer& x,
             const TensorOption& yo,
             Buffer& y) { return Op::Create(ClQueue().impl(), option..., go, g, xo, x, yo, y); };
}

// The second argument is whatever the kernel reads as its forward operand. For Sigmoid and TanH
// that is the activation's result y, since their derivatives are y(1 - y) and 1 - y * y; the other
// members read the input x.
struct Member {
  const char* name;
  Create create;
  // The gradient with respect to the activation's input, from g and the forward operand x.
  std::function<double(double g, double x)> reference;
};

// Most parameters set here appear again as literals in the formulas below (1.5 for ELU and Swish,
// 0.125, 0.75, the bounds -1 and 1), so a change to one must be made in both places. The
// hard-sigmoid bounds follow from its parameters: x / 6 + 0.5 reaches 0 at -3 and 1 at 3.
std::vector<Member> Members() {
  HardSigmoidBackwardOption hard_sigmoid;
  hard_sigmoid.alpha_ = 1.0f / 6;
  hard_sigmoid.beta_ = 0.5f;
  HardTanHBackwardOption hard_tanh;
  hard_tanh.min_val_ = -1;
  hard_tanh.max_val_ = 1;
  ELUBackwardOption elu;
  elu.alpha_ = 1.5f;
  LeakyReluBackwardOption leaky;
  leaky.negative_slope_ = 0.125f;
  SwishBackwardOption swish;
  swish.alpha_ = 1.5f;
  ThresholdBackwardOption threshold;
  threshold.threshold_ = 0.75f;
  // Reads the slope back from the record so that the formula uses 1/6 as rounded to float, the
  // value the kernel is given, and not the double 1/6.
  const double alpha = hard_sigmoid.alpha_;
  return {
      {"GeLU", Via<GeLUBackward>(),
       [](double g, double x) {
         // Product rule on x * Phi(x), with Phi the normal distribution function: Phi(x) plus x
         // times the normal density. At x = 0 this leaves g / 2.
         return g * (0.5 * (1 + std::erf(x / std::sqrt(2.0))) +
                     x * std::exp(-x * x / 2) / std::sqrt(2 * M_PI));
       }},
      {"GeLUTanh", Via<GeLUTanhBackward>(),
       [](double g, double x) {
         const double k = std::sqrt(2 / M_PI);
         // The forward function is 0.5 * x * (1 + tanh(u)), so the gradient needs u' = k * (1 + 3
         // * 0.044715 * x * x), the last factor of the return below.
         const double u = k * (x + 0.044715 * x * x * x);
         // The derivative of tanh(u) is sech(u) squared. Taking it from cosh avoids 1 - tanh(u)^2,
         // which loses its digits once tanh(u) is close to 1 or -1.
         const double sech = 1 / std::cosh(u);
         return g *
                (0.5 * (1 + std::tanh(u)) + 0.5 * x * sech * sech * k * (1 + 3 * 0.044715 * x * x));
       }},
      {"HardSwish", Via<HardSwishBackward>(),
       [](double g, double x) { return x < -3   ? 0
                                       : x <= 3 ? g * (2 * x + 3) / 6
                                                : g; }},
      {"LogSigmoid", Via<LogSigmoidBackward>(),
       [](double g, double x) { return g * (1 - Sigmoid(x)); }},
      {"Mish", Via<MishBackward>(),
       [](double g, double x) {
         // Mish is x * tanh(softplus(x)), and the derivative of softplus is the sigmoid, hence the
         // Sigmoid(x) factor below. log1p keeps the small exp(x) of a negative x, which 1 + exp(x)
         // would round away.
         const double t = std::tanh(std::log1p(std::exp(x)));
         return g * (t + x * Sigmoid(x) * (1 - t * t));
       }},
      {"ReLU", Via<ReLUBackward>(), [](double g, double x) { return x > 0 ? g : 0; }},
      {"Sigmoid", Via<SigmoidBackward>(), [](double g, double y) { return g * y * (1 - y); }},
      {"Silu", Via<SiluBackward>(),
       [](double g, double x) { return g * Sigmoid(x) * (1 + x * (1 - Sigmoid(x))); }},
      {"SReLU", Via<SReLUBackward>(), [](double g, double x) { return x > 0 ? 2 * g * x : 0; }},
      {"TanH", Via<TanHBackward>(), [](double g, double y) { return g * (1 - y * y); }},
      {"ELU", Via<ELUBackward>(elu),
       [](double g, double x) { return x > 0 ? g : g * 1.5 * std::exp(x); }},
      {"HardSigmoid", Via<HardSigmoidBackward>(hard_sigmoid),
       [alpha](double g, double x) { return x > -3 && x < 3 ? g * alpha : 0; }},
      {"HardTanH", Via<HardTanHBackward>(hard_tanh),
       [](double g, double x) { return x <= -1 || x >= 1 ? 0 : g; }},
      {"LeakyRelu", Via<LeakyReluBackward>(leaky),
       [](double g, double x) { return x > 0 ? g : g * 0.125; }},
      {"Swish", Via<SwishBackward>(swish),
       [](double g, double x) {
         // The forward function is x * Sigmoid(1.5 * x); the inner factor 1.5 comes out again
         // beside x in the derivative.
         const double s = Sigmoid(1.5 * x);
         return g * s * (1 + 1.5 * x * (1 - s));
       }},
      {"Threshold", Via<ThresholdBackward>(threshold),
       [](double g, double x) { return x <= 0.75 ? 0 : g; }},
  };
}

// The result points into members, so the vector must outlive its use. A temporary vector will do
// only within a single full expression.
const Member& Find(const std::vector<Member>& members, const std::string& name) {
  for (const Member& m : members) {
    if (name == m.name) return m;
  }
  // A misspelt name ends the test with that name as the message instead of skipping the member.
  throw std::logic_error(name);
}

class ActivationBackwardKernelTest : public KernelTest {
 protected:
  // x sets the element count, and g must hold as many values. One description serves the gradient,
  // the operand and the result.
  static std::vector<double> Run(const Member& member, DataType type, const std::vector<double>& g,
                                 const std::vector<double>& x) {
    const TensorOption desc(Shape({static_cast<long>(x.size())}), type);
    Buffer gb = UploadAs(type, g);
    Buffer xb = UploadAs(type, x);
    Buffer yb = Scratch(type, x.size());
    queue().Enqueue(member.create(desc, gb, desc, xb, desc, yb));
    return DownloadAs(type, yb, x.size());
  }

  static std::vector<double> Expected(const Member& member, DataType type,
                                      const std::vector<double>& g, const std::vector<double>& x) {
    std::vector<double> want;
    for (size_t i = 0; i < x.size(); ++i) {
      // The formula's result is rounded to float before it is cast, for kDouble too, so the double
      // runs are compared at float precision.
      want.push_back(CastTo(type, static_cast<float>(member.reference(g[i], x[i]))));
    }
    return want;
  }
};

// Every member over float, half and double on 7 elements (a leftover of 3), the inputs hitting
// the branch points -3, 0, 0.75 and 3.
TEST_F(ActivationBackwardKernelTest, EveryMemberMatchesTheReference) {
  const std::vector<double> x = {-4, -3, -0.5, 0, 0.75, 3, 5.5};
  const std::vector<double> g = {0.5, -1, 2, 1.5, -0.25, 3, 1};
  for (const Member& member : Members()) {
    SCOPED_TRACE(member.name);
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      SCOPED_TRACE(type);
      std::vector<double> xs = x;
      std::vector<double> gs = g;
      // The formula must see the numbers the kernel sees after upload. The present inputs are
      // exact in half, but one such as 0.1 would otherwise reach the two sides with different
      // values.
      for (double& v : xs) v = CastTo(type, v);
      for (double& v : gs) v = CastTo(type, v);
      ExpectNearAs(type, Run(member, type, gs, xs), Expected(member, type, gs, xs),
                   type == DataType::kHalf ? 1 : 16, 1e-6);
    }
  }
}

// Values at the points the gradients are known by: x = 0 and the hard-sigmoid bounds.
TEST_F(ActivationBackwardKernelTest, KnownValues) {
  const DataType f32 = DataType::kFloat;
  const std::vector<Member> members = Members();
  // The written return type matters: with a deduced one the lambda would return a copy of the
  // Member.
  auto find = [&](const std::string& name) -> const Member& { return Find(members, name); };
  const std::vector<double> g = {2, -4};
  const std::vector<double> zero = {0, 0};
  // The sigmoid and the normal distribution function are both 0.5 at 0, and the terms multiplied
  // by x vanish, so g = 2 gives 1 and g = -4 gives -2.
  ExpectNearAs(f32, Run(find("GeLU"), f32, g, zero), {1, -2}, 2);
  ExpectNearAs(f32, Run(find("Silu"), f32, g, zero), {1, -2}, 2);
  ExpectNearAs(f32, Run(find("LogSigmoid"), f32, g, zero), {1, -2}, 2);
  // At 0 softplus is ln 2 and tanh(ln 2) = (2 - 0.5) / (2 + 0.5) = 0.6, so the results are 2 * 0.6
  // and -4 * 0.6.
  ExpectNearAs(f32, Run(find("Mish"), f32, g, zero), {1.2, -2.4}, 2);
  // alpha 1/6, beta 0.5: the bounds are exactly -3 and 3, where the gradient is 0.
  const std::vector<double> x = {-3, 3, 2.5, -2.9990234375, kNaN};
  const std::vector<double> gx = {6, 6, 6, 6, 6};
  // The float nearest 1/6 is slightly above it, so this is about 1.00000003 in double; the cast to
  // float in the expected list brings it to 1.
  const double a = static_cast<double>(1.0f / 6) * 6;
  // NaN is outside the open interval, as the framework has it.
  ExpectNearAs(f32, Run(find("HardSigmoid"), f32, gx, x),
               {0, 0, static_cast<float>(a), static_cast<float>(a), 0}, 1);
}

// Far from 0, at the infinities and at NaN every gradient gives what the framework's CPU
// kernels give: the limits 0 and g (no rounding noise of a tanh or sigmoid near 1 scaled by a
// large x), NaN where they multiply an infinity by 0, and each member's own answer for NaN.
TEST_F(ActivationBackwardKernelTest, LargeArgumentsInfinitiesAndNaN) {
  const double inf = std::numeric_limits<double>::infinity();
  const double g = 2;
  // The gradient at -inf, at a large negative x, at a large positive x, at +inf and at NaN.
  struct Row {
    const char* name;
    double neg_inf, neg, pos, pos_inf, nan;
  };
  // The values are written out because the formulas in Members() do not fit at NaN: the ReLU one
  // compares NaN with 0, finds it not greater and gives 0, and the ELU one gives NaN, where these
  // rows ask for g. Sigmoid, TanH and SReLU have no row: the first two read a bounded forward
  // result, and SReLU's gradient 2 * g * x has no finite limit.
  const std::vector<Row> rows = {
      {"GeLU", kNaN, 0, g, kNaN, kNaN},
      {"GeLUTanh", kNaN, 0, g, kNaN, kNaN},
      {"HardSwish", 0, 0, g, g, g},
      {"LogSigmoid", g, g, 0, 0, kNaN},
      {"Mish", kNaN, 0, g, kNaN, kNaN},
      {"ReLU", 0, 0, g, g, g},
      {"Silu", kNaN, 0, g, kNaN, kNaN},
      {"ELU", 0, 0, g, g, g},
      {"HardSigmoid", 0, 0, 0, 0, 0},
      {"HardTanH", 0, 0, 0, 0, g},
      {"LeakyRelu", g * 0.125, g * 0.125, g, g, g * 0.125},
      {"Swish", kNaN, 0, g, kNaN, kNaN},
      {"Threshold", 0, 0, g, g, g},
  };
  const std::vector<Member> members = Members();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Member& member = Find(members, row.name);
    for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
      SCOPED_TRACE(type);
      // 1e17: where 1 + x rounds to x in float and double; half holds at most 65504.
      const double big = type == DataType::kHalf ? 6e4 : 1e17;
      for (double far : {30.0, 100.0, big}) {
        SCOPED_TRACE(far);
        const std::vector<double> x = {-inf, -far, far, inf, kNaN};
        const std::vector<double> gs(x.size(), g);
        // The zeros in the table are limits, not exact gradients: Silu at -30 with g = 2 is about
        // -5.4e-12.
        ExpectNearAs(type, Run(member, type, gs, x),
                     {row.neg_inf, row.neg, row.pos, row.pos_inf, row.nan}, 2, 1e-6);
      }
    }
  }
}

// The result may replace the incoming gradient or the forward operand (5, 6 and 7 elements).
TEST_F(ActivationBackwardKernelTest, InPlaceEqualsOutOfPlace) {
  const DataType f32 = DataType::kFloat;
  std::vector<Member> members = Members();
  // These sizes leave 1, 2 and 3 elements after a group of four.
  for (size_t n : {5, 6, 7}) {
    std::vector<double> x(n);
    std::vector<double> g(n);
    for (size_t i = 0; i < n; ++i) {
      // Starts at -3 and crosses 0 between the third and fourth element, so ELU takes both of its
      // branches at each size.
      x[i] = 1.25 * i - 3;
      g[i] = 0.5 * i + 1;
    }
    const TensorOption desc(Shape({static_cast<long>(n)}), f32);
    for (const Member& member :
         {Find(members, "GeLU"), Find(members, "ELU"), Find(members, "Swish")}) {
      SCOPED_TRACE(::testing::Message() << member.name << " n " << n);
      const std::vector<double> want = Run(member, f32, g, x);
      Buffer gb = UploadAs(f32, g);
      Buffer xb = UploadAs(f32, x);
      queue().Enqueue(member.create(desc, gb, desc, xb, desc, gb));
      // Compared without a tolerance: the same kernel on the same numbers must give identical
      // results whether or not a buffer is shared.
      EXPECT_EQ(DownloadAs(f32, gb, n), want);
      // The first kernel wrote its result over the gradient, so it is uploaded again. xb still
      // holds the operand, which the next kernel overwrites; the two cases must stay in this
      // order.
      gb = UploadAs(f32, g);
      queue().Enqueue(member.create(desc, gb, desc, xb, desc, xb));
      EXPECT_EQ(DownloadAs(f32, xb, n), want);
    }
  }
}

// ELU and swish build their parameter into the program text.
TEST_F(ActivationBackwardKernelTest, ParametersInTheProgramText) {
  const DataType f32 = DataType::kFloat;
  const TensorOption three(Shape({3}), f32);
  Buffer g = UploadAs(f32, {2, 2, 2});
  Buffer x = UploadAs(f32, {-1, 0, 5});
  Buffer y = Scratch(f32, 3);
  ELUBackwardOption tiny;
  // Small enough to become 0 if written with a fixed six decimals. The tolerance of 1e-15 lies far
  // below the expected 7.4e-11 and 2e-10, so a lost alpha fails the test.
  tiny.alpha_ = 1e-10f;
  queue().Submit<ELUBackward>(tiny, three, g, three, x, three, y);
  std::vector<double> got = DownloadAs(f32, y, 3);
  EXPECT_NEAR(got[0], 2e-10 * std::exp(-1.0), 1e-15);
  EXPECT_NEAR(got[1], 2e-10, 1e-15);  // 0 takes the negative side, as in the framework
  SwishBackwardOption flat;
  // With alpha 0 the sigmoid is 0.5 and the term with x drops out, so the gradient is 2 * 0.5 = 1
  // whatever x is.
  flat.alpha_ = 0;
  queue().Submit<SwishBackward>(flat, three, g, three, x, three, y);
  EXPECT_EQ(DownloadAs(f32, y, 3), (std::vector<double>{1, 1, 1}));
}

TEST_F(ActivationBackwardKernelTest, RefusesMismatchedOperands) {
  const DataType f32 = DataType::kFloat;
  const TensorOption four(Shape({4}), f32);
  Buffer b4 = UploadAs(f32, {1, 2, 3, 4});
  Buffer b2 = UploadAs(f32, {1, 2});
  Buffer h4 = UploadAs(DataType::kHalf, {1, 2, 3, 4});
  // Create itself must throw, so nothing is enqueued here. The result is described as four floats,
  // 16 bytes, but the buffer has two, 8 bytes.
  ExpectThrowWith<std::runtime_error>(
      [&] { ReLUBackward::Create(queue().impl(), four, b4, four, b4, four, b2); },
      "ReLUBackward output tensor size greater than buffer size: 16 vs 8");
  ExpectThrowWith<std::runtime_error>(
      [&] {
        ReLUBackward::Create(queue().impl(), four, b4, TensorOption(Shape({2}), f32), b2, four, b4);
      },
      "ReLUBackward input has 2 elements, grad has 4!");
  const TensorOption half4(Shape({4}), DataType::kHalf);
  ExpectThrowWith<std::runtime_error>(
      [&] { GeLUBackward::Create(queue().impl(), four, b4, half4, h4, four, b4); },
      "GeLUBackward input type DataType::kHalf differs from grad type DataType::kFloat!");
  // Types that address each operand by itself may differ.
  Buffer y = Scratch(f32, 4);
  queue().Enqueue(MishBackward::Create(queue().impl(), four, b4, half4, h4, four, y));
  std::vector<double> want;
  // The gradient and the operand both hold 1 to 4, so v stands for both. These values are exact in
  // half, and the half operand needs no cast in the reference.
  for (double v : {1.0, 2.0, 3.0, 4.0}) want.push_back(Find(Members(), "Mish").reference(v, v));
  ExpectNearAs(f32, DownloadAs(f32, y, 4), want, 16);
}

TEST_F(ActivationBackwardKernelTest, EmptyTensorsCompleteWithoutWork) {
  const TensorOption empty(Shape({0}), DataType::kFloat);
  // One default-constructed buffer stands in for the gradient, the operand and the result, which
  // zero elements must make acceptable.
  Buffer none;
  for (const Member& member : Members()) {
    SCOPED_TRACE(member.name);
    queue().Enqueue(member.create(empty, none, empty, none, empty, none));
  }
  GLUBackwardOption option;
  // The zero is on axis 0 while the split runs along axis 1, so the split dimension is still an
  // even 4 and halves to the gradient's 2.
  const TensorOption rows(Shape({0, 4}), DataType::kFloat);
  const TensorOption half_rows(Shape({0, 2}), DataType::kFloat);
  option.axis_ = 1;
  queue().Submit<GLUBackward>(option, half_rows, none, rows, none, rows, none);
  // Holds the test until the queue has finished, so that completion is checked and not just
  // creation.
  queue().Wait();
}

// ---- GLU -------------------------------------------------------------------------------------

TEST_F(ActivationBackwardKernelTest, GluSplitsAlongAnyAxis) {
  const DataType f32 = DataType::kFloat;
  struct Case {
    std::vector<long> dims;
    int axis;
  };
  for (const Case& c :
       {Case{{6}, 0}, Case{{6}, -1}, Case{{4, 3}, 0}, Case{{2, 6, 5}, 1}, Case{{2, 3, 4}, -1}}) {
    SCOPED_TRACE(::testing::Message() << Shape(c.dims) << " axis " << c.axis);
    const int rank = static_cast<int>(c.dims.size());
    // The axis counted from the end is resolved here for the reference alone; the option below
    // gets c.axis as written, so the kernel has to resolve -1 itself.
    const int axis = c.axis < 0 ? c.axis + rank : c.axis;
    std::vector<long> half_dims = c.dims;
    half_dims[axis] /= 2;
    const size_t n = Numel(c.dims);
    std::vector<double> in(n);
    // Paired elements a and b lie 3, 6, 15 or 2 positions apart in these cases, never a multiple
    // of 11, so they always differ and swapping them changes the result.
    for (size_t i = 0; i < n; ++i) in[i] = CastTo(f32, 0.25 * static_cast<double>(i % 11) - 1);
    std::vector<double> g(n / 2);
    for (size_t i = 0; i < g.size(); ++i) g[i] = CastTo(f32, 0.5 * static_cast<double>(i) - 2);
    // Reference: index (outer, k, inner) with k along the axis.
    long inner = 1;
    for (int d = axis + 1; d < rank; ++d) inner *= c.dims[d];
    const long dim = c.dims[axis];
    const long half = dim / 2;
    std::vector<double> want(n);
    for (size_t i = 0; i < n; ++i) {
      // For dims {2, 6, 5}, axis 1 and i = 47: o = 47 / 30 = 1, k = 9 % 6 = 3 and r = 2. As k is
      // in the second half, ka = 0, which gives a = in[32], b = in[47] and gv = g[17].
      const long o = static_cast<long>(i) / (dim * inner);
      const long k = static_cast<long>(i) / inner % dim;
      const long r = static_cast<long>(i) % inner;
      const long ka = k < half ? k : k - half;
      const double a = in[(o * dim + ka) * inner + r];
      const double b = in[(o * dim + ka + half) * inner + r];
      const double gv = g[(o * half + ka) * inner + r];
      // Rounded to float before 1 - s is formed, so the reference carries that rounding into the
      // second half as well.
      const double s = static_cast<float>(Sigmoid(b));
      // The forward result is a * Sigmoid(b). Its derivative by a is s, which fills the first half
      // along the axis; by b it is a * s * (1 - s), which fills the second.
      want[i] = static_cast<float>(k < half ? s * gv : (1 - s) * s * a * gv);
    }
    GLUBackwardOption option;
    option.axis_ = c.axis;
    Buffer gb = UploadAs(f32, g);
    Buffer xb = UploadAs(f32, in);
    Buffer yb = Scratch(f32, n);
    queue().Submit<GLUBackward>(option, TensorOption(Shape(half_dims), f32), gb,
                                TensorOption(Shape(c.dims), f32), xb,
                                TensorOption(Shape(c.dims), f32), yb);
    ExpectNearAs(f32, DownloadAs(f32, yb, n), want, 8, 1e-7);
  }
}

TEST_F(ActivationBackwardKernelTest, GluRefusesOddSplitsAndBadAxes) {
  const DataType f32 = DataType::kFloat;
  Buffer b = UploadAs(f32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  GLUBackwardOption option;
  option.axis_ = 1;
  const TensorOption odd(Shape({2, 5}), f32);
  ExpectThrowWith<std::runtime_error>(
      [&] { GLUBackward::Create(queue().impl(), option, odd, b, odd, b, odd, b); },
      "Havling dim must be even!");
  // The shape has rank 2, so axis 2 is one past the last. This refusal has its own exception type,
  // unlike the two runtime errors around it.
  option.axis_ = 2;
  EXPECT_THROW(GLUBackward::Create(queue().impl(), option, odd, b, odd, b, odd, b),
               std::out_of_range);
  // The gradient's count must be half the input's.
  option.axis_ = 0;
  // Axis 0 has size 2 and can be halved, so the split check passes and the counts decide: the
  // gradient has 10 elements where half the input is 5.
  const TensorOption even(Shape({2, 5}), f32);
  EXPECT_THROW(GLUBackward::Create(queue().impl(), option, even, b, even, b, even, b),
               std::runtime_error);
}

}  // namespace
}  // namespace mira::testing
