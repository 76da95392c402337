/*
 * Checks the LinalgVectorNorm kernel against norms computed on the host. Run derives the output
 * shape from the axes, uploads the input, submits the kernel and downloads the result, while
 * Reference sorts the same input into one group per output position and folds each group. Both ask
 * Reduced which dimensions disappear, so their results line up element by element. The second test
 * uses literal expectations instead, and submits directly where the kernel must refuse its
 * options.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/reduction.h"

namespace mira::testing {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// No axes at all means that every dimension is reduced, which leaves a single output value.
bool Reduced(const std::vector<int32_t>& axes, size_t d, size_t ndim) {
  bool reduced = axes.empty();
  // A negative axis counts from the end: -1 with two dimensions becomes 1.
  for (int32_t a : axes) reduced |= (a < 0 ? a + static_cast<int>(ndim) : a) == static_cast<int>(d);
  return reduced;
}

// Host reference in double: the elements of each output position, then the p-norm.
std::vector<double> Reference(float ord, const std::vector<long>& dims,
                              const std::vector<int32_t>& axes, const std::vector<double>& x) {
  std::vector<long> kept;
  for (size_t d = 0; d < dims.size(); ++d) {
    if (!Reduced(axes, d, dims.size())) kept.push_back(dims[d]);
  }
  // With every dimension reduced, kept is empty and Numel must give 1 for it, since all elements
  // then go to groups[0].
  std::vector<std::vector<double>> groups(Numel(kept));
  for (size_t flat = 0; flat < x.size(); ++flat) {
    size_t rest = flat, out = 0, out_stride = 1;
    // Peels coordinates off the row-major index, last dimension first; out_stride grows only over
    // kept dimensions. For dims {4, 3, 5} with axes {0, 2}, flat 37 has coordinates 2, 1, 2, and
    // only the middle one counts, so the element joins group 1.
    for (size_t d = dims.size(); d-- > 0;) {
      const size_t coordinate = rest % static_cast<size_t>(dims[d]);
      rest /= static_cast<size_t>(dims[d]);
      if (Reduced(axes, d, dims.size())) continue;
      out += coordinate * out_stride;
      out_stride *= static_cast<size_t>(dims[d]);
    }
    groups[out].push_back(x[flat]);
  }
  std::vector<double> want;
  for (const std::vector<double>& g : groups) {
    // The minimum has to start high, the maximum and the sums at 0.
    double r = std::isinf(ord) && ord < 0 ? std::numeric_limits<float>::max() : 0;
    for (double v : g) {
      const double a = std::fabs(v);
      if (std::isinf(ord)) {
        r = ord > 0 ? std::max(r, a) : std::min(r, a);
      } else if (ord == 0) {
        r += v != 0 ? 1 : 0;
      } else {
        // With a negative order a zero element makes the sum infinite, and the root below turns
        // that into a norm of 0.
        r += std::pow(a, ord);
      }
    }
    // Infinite orders and order 0 have no root to take, and for order 1 it would change nothing.
    want.push_back(std::isinf(ord) || ord == 0 || ord == 1 ? r : std::pow(r, 1.0 / ord));
  }
  return want;
}

class VectorNormTest : public KernelTest {
 protected:
  static std::vector<double> Run(float ord, DataType type, const std::vector<long>& dims,
                                 const std::vector<int32_t>& axes, const std::vector<double>& x,
                                 DataType out_type = DataType::kFloat) {
    std::vector<long> kept;
    for (size_t d = 0; d < dims.size(); ++d) {
      if (!Reduced(axes, d, dims.size())) kept.push_back(dims[d]);
    }
    const size_t n = Numel(kept);
    // OpenCL has no zero-sized buffers, so an empty input or output still gets one element; the
    // shapes passed to Submit stay empty.
    Buffer input = UploadAs(type, x.empty() ? std::vector<double>{0} : x);
    Buffer output = Scratch(out_type, std::max<size_t>(n, 1));
    LinalgVectorNormOption option;
    option.ord_ = ord;
    option.axes_ = axes;
    queue().Submit<LinalgVectorNorm>(option, TensorOption(Shape(dims), type), input,
                                     TensorOption(Shape(kept), out_type), output);
    // With n of 0 nothing is downloaded, so this wait is what completes the work before the local
    // buffers go away.
    queue().Wait();
    return n == 0 ? std::vector<double>{} : DownloadAs(out_type, output, n);
  }
};

TEST_F(VectorNormTest, EveryOrderInEveryLayout) {
  struct Case {
    std::vector<long> dims;
    std::vector<int32_t> axes;
  };
  // Row (with leftover), column, outer-and-inner, middle and whole-tensor layouts; columns and
  // middle groups of 1, a prime and about 64 and 128 vectors (the device's group sizes ±1).
  const Case cases[] = {{{3, 4}, {1}},     {{3, 7}, {-1}},      {{3, 4}, {0}},
                        {{5, 6}, {0}},     {{4, 3, 5}, {0, 2}}, {{2, 3, 4, 5}, {0, 2, 3}},
                        {{2, 9, 6}, {1}},  {{3, 5, 7}, {}},     {{1000}, {0}},
                        {{3, 1}, {0}},     {{2, 61}, {0}},      {{2, 255}, {0}},
                        {{2, 257}, {0}},   {{3, 2, 511}, {1}},  {{2, 2, 513}, {1}}};
  const float orders[] = {2.0f, 1.0f, 0.0f, kInf, -kInf, 3.0f, 0.5f, -1.5f};
  for (DataType type : {DataType::kFloat, DataType::kHalf, DataType::kDouble}) {
    for (const Case& c : cases) {
      // One input serves all orders of a case. Even the smallest shape, {3, 1}, has three
      // elements, so x[1] exists.
      std::vector<double> x = SampleValues(type, Numel(c.dims), 7, 0, 0.5);
      x[1] = 0;  // Zeros matter to orders 0 and the negative orders.
      for (float ord : orders) {
        SCOPED_TRACE(::testing::Message() << type << " " << Shape(c.dims) << " ord " << ord);
        // Run's default output type is float, so half and double inputs are compared as float too.
        ExpectNearAs(DataType::kFloat, Run(ord, type, c.dims, c.axes, x),
                     Reference(ord, c.dims, c.axes, x), 64);
      }
    }
  }
}

TEST_F(VectorNormTest, OutputTypeEmptyInputsAndRefusals) {
  // The result is converted to the output type.
  ExpectNearAs(DataType::kHalf,
               Run(2.0f, DataType::kFloat, {2, 2}, {1}, {3, 4, 6, 8}, DataType::kHalf), {5, 10}, 1);
  // Norms over nothing: 0 for the sums and the maximum.
  EXPECT_EQ(Run(2.0f, DataType::kFloat, {2, 0}, {1}, {}), (std::vector<double>{0, 0}));
  EXPECT_EQ(Run(kInf, DataType::kFloat, {2, 0}, {1}, {}), (std::vector<double>{0, 0}));
  // Reducing axis 1 of {0, 2} keeps a dimension of 0. Run returns an empty vector by itself then,
  // so the point is that the submission is accepted.
  EXPECT_TRUE(Run(2.0f, DataType::kFloat, {0, 2}, {1}, {}).empty());
  Buffer b = UploadAs(DataType::kFloat, std::vector<double>(24, 1));
  LinalgVectorNormOption option;
  option.ord_ = 2;
  // Axes 0 and 3 leave a gap in the middle. The output shape {3, 2} is the right one for them, so
  // only the choice of axes is at fault.
  option.axes_ = {0, 3};
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<LinalgVectorNorm>(option,
                                         TensorOption(Shape({2, 3, 2, 2}), DataType::kFloat), b,
                                         TensorOption(Shape({3, 2}), DataType::kFloat), b);
      },
      "LinalgVectorNorm only support consecutive axes or axes is [0,2] or [0,2,3]");
  // Reducing axis 1 of {2, 3} leaves {2}, which the declared output {3} contradicts.
  option.axes_ = {1};
  EXPECT_THROW(
      queue().Submit<LinalgVectorNorm>(option, TensorOption(Shape({2, 3}), DataType::kFloat), b,
                                       TensorOption(Shape({3}), DataType::kFloat), b),
      std::runtime_error);
}

}  // namespace
}  // namespace mira::testing
