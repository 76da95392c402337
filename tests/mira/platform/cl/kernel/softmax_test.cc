#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/module.h"

namespace mira::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Deterministic values in [-4, 4).
std::vector<double> Values(size_t n, unsigned seed) {
  return SampleValues(DataType::kDouble, n, seed);
}

std::vector<double> Rounded(DataType type, std::vector<double> values) {
  for (double& v : values) v = CastTo(type, v);
  return values;
}

// The (outer, extent, inner) fold of dims around axis.
struct Fold {
  size_t outer = 1, extent = 1, inner = 1;
};
Fold FoldOf(const std::vector<long>& dims, int axis) {
  const int a = axis < 0 ? axis + static_cast<int>(dims.size()) : axis;
  Fold fold;
  for (int i = 0; i < static_cast<int>(dims.size()); ++i) {
    size_t d = static_cast<size_t>(dims[i]);
    if (i < a) fold.outer *= d;
    if (i == a) fold.extent = d;
    if (i > a) fold.inner *= d;
  }
  return fold;
}

// Calls f(indices of one slice along the axis) for every slice.
template <typename F>
void ForEachSlice(const std::vector<long>& dims, int axis, F&& f) {
  const Fold fold = FoldOf(dims, axis);
  std::vector<size_t> at(fold.extent);
  for (size_t o = 0; o < fold.outer; ++o) {
    for (size_t i = 0; i < fold.inner; ++i) {
      for (size_t k = 0; k < fold.extent; ++k) at[k] = (o * fold.extent + k) * fold.inner + i;
      f(at);
    }
  }
}

std::vector<double> SoftmaxRef(const std::vector<long>& dims, int axis,
                               const std::vector<double>& x, bool log) {
  std::vector<double> y(x.size());
  ForEachSlice(dims, axis, [&](const std::vector<size_t>& at) {
    double max = -std::numeric_limits<double>::infinity();
    for (size_t i : at) max = std::fmax(max, x[i]);
    double sum = 0;
    for (size_t i : at) sum += std::exp(x[i] - max);
    for (size_t i : at) y[i] = log ? x[i] - max - std::log(sum) : std::exp(x[i] - max) / sum;
  });
  return y;
}

// Gradient from g and the forward output y (softmax) or z (log-softmax).
std::vector<double> SoftmaxBackwardRef(const std::vector<long>& dims, int axis,
                                       const std::vector<double>& g, const std::vector<double>& y,
                                       bool log) {
  std::vector<double> out(g.size());
  ForEachSlice(dims, axis, [&](const std::vector<size_t>& at) {
    double sum = 0;
    for (size_t i : at) sum += log ? g[i] : g[i] * y[i];
    for (size_t i : at) out[i] = log ? g[i] - std::exp(y[i]) * sum : g[i] * y[i] - y[i] * sum;
  });
  return out;
}

struct Case {
  std::vector<long> dims;
  int axis;
};

// Rows of 3 (three lanes), 5 (a head element), one element, several vectors per item, long rows
// with and without the online pass; axes with inner extents of 6 (overlapping vectors), 1 and
// outer extents of 1; heads of 2 and 3 and a prime in rows (6, 7, 13) and inner extents (7, 13),
// and 63, 64 and 65 vectors per row about the group's 64 items (255, 257, 262).
const std::vector<Case> kCases = {
    {{2, 3}, -1},    {{3, 5}, 1},     {{4, 1}, -1},      {{5, 300}, -1},  {{3, 4100}, -1},
    {{2, 4097}, 1},  {{2, 7, 6}, 1},  {{2, 3, 1}, 1},    {{6, 5}, 0},     {{1, 9, 4}, -2},
    {{3, 2, 2, 5}, 2}, {{2, 6}, -1},  {{3, 7}, 1},       {{2, 13}, -1},   {{2, 3, 7}, 1},
    {{3, 2, 13}, 1}, {{2, 255}, -1},  {{2, 257}, -1},    {{2, 262}, -1},
};

class SoftmaxKernelTest : public KernelTest {
 protected:
  template <typename Op, typename Option>
  static std::vector<double> Forward(const Case& c, DataType in_type, DataType out_type,
                                     const std::vector<double>& x, bool in_place = false) {
    const TensorOption in_desc(Shape(c.dims), in_type);
    const TensorOption out_desc(Shape(c.dims), out_type);
    Buffer in = UploadAs(in_type, x);
    Buffer out = in_place ? in : Scratch(out_type, x.size());
    queue().Submit<Op>(Option(c.axis), in_desc, in, out_desc, out);
    return DownloadAs(out_type, out, x.size());
  }

  template <typename Op, typename Option>
  static std::vector<double> Backward(const Case& c, DataType type, const std::vector<double>& g,
                                      const std::vector<double>& y) {
    const TensorOption desc(Shape(c.dims), type);
    Buffer grad = UploadAs(type, g);
    Buffer src = UploadAs(type, y);
    Buffer out = Scratch(type, g.size());
    Option option;
    option.axis_ = c.axis;
    queue().Submit<Op>(option, desc, grad, desc, src, desc, out);
    return DownloadAs(type, out, g.size());
  }

  static void CheckForward(const Case& c, DataType in_type, DataType out_type, bool in_place) {
    const std::vector<double> x = Rounded(in_type, Values(Numel(c.dims), 7));
    const double ulps = out_type == DataType::kHalf ? 2 : 16;
    // A double result is computed in double: float rounding would miss these by far.
    const bool f64 = out_type == DataType::kDouble;
    ExpectNearAs(out_type, Forward<Softmax, SoftmaxOption>(c, in_type, out_type, x, in_place),
                 SoftmaxRef(c.dims, c.axis, x, false), ulps, f64 ? 1e-16 : 1e-7);
    ExpectNearAs(out_type, Forward<LogSoftmax, LogSoftmaxOption>(c, in_type, out_type, x, in_place),
                 SoftmaxRef(c.dims, c.axis, x, true), ulps, f64 ? 1e-14 : 1e-5);
  }

  static void CheckBackward(const Case& c, DataType type) {
    const std::vector<double> x = Values(Numel(c.dims), 3);
    const std::vector<double> g = Rounded(type, Values(Numel(c.dims), 11));
    const std::vector<double> y = Rounded(type, SoftmaxRef(c.dims, c.axis, x, false));
    const std::vector<double> z = Rounded(type, SoftmaxRef(c.dims, c.axis, x, true));
    const double abs = type == DataType::kHalf ? 4e-3 : type == DataType::kDouble ? 1e-15 : 2e-5;
    ExpectNearAs(type, Backward<SoftmaxBackward, SoftmaxBackwardOption>(c, type, g, y),
                 SoftmaxBackwardRef(c.dims, c.axis, g, y, false), 2, abs);
    ExpectNearAs(type, Backward<LogSoftmaxBackward, LogSoftmaxBackwardOption>(c, type, g, z),
                 SoftmaxBackwardRef(c.dims, c.axis, g, z, true), 2, abs);
  }
};

TEST_F(SoftmaxKernelTest, MatchesReference) {
  for (const Case& c : kCases) {
    for (DataType in : {DataType::kFloat, DataType::kHalf}) {
      for (DataType out : {DataType::kFloat, DataType::kHalf}) {
        SCOPED_TRACE(::testing::Message()
                     << Shape(c.dims).Str() << " axis " << c.axis << " " << in << " -> " << out);
        CheckForward(c, in, out, false);
      }
    }
  }
}

// float64 stays float64, also for a float input with a double result (as a dtype argument asks).
TEST_F(SoftmaxKernelTest, Float64MatchesReference) {
  for (const Case& c : kCases) {
    for (DataType in : {DataType::kDouble, DataType::kFloat}) {
      SCOPED_TRACE(::testing::Message()
                   << Shape(c.dims).Str() << " axis " << c.axis << " " << in << " -> double");
      CheckForward(c, in, DataType::kDouble, false);
    }
    SCOPED_TRACE(::testing::Message() << Shape(c.dims).Str() << " axis " << c.axis << " backward");
    CheckBackward(c, DataType::kDouble);
  }
}

// Input and output in one buffer: the head and overlapping vectors must not be read back after
// they were replaced.
TEST_F(SoftmaxKernelTest, InPlace) {
  for (const Case& c : {Case{{3, 5}, 1}, Case{{2, 7, 6}, 1}, Case{{2, 4097}, 1}}) {
    SCOPED_TRACE(::testing::Message() << Shape(c.dims).Str() << " axis " << c.axis);
    CheckForward(c, DataType::kFloat, DataType::kFloat, true);
  }
}

TEST_F(SoftmaxKernelTest, BackwardMatchesReference) {
  for (const Case& c : kCases) {
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message()
                   << Shape(c.dims).Str() << " axis " << c.axis << " " << type);
      CheckBackward(c, type);
    }
  }
}

// Rows that do not fit the local memory are read twice instead of cached; a figure that holds
// only the reduction arrays still runs every row kernel. Three-lane rows need four-lane room.
TEST_F(SoftmaxKernelTest, WithLittleLocalMemory) {
  for (uint64_t bytes : {2050u, 4096u, 24000u}) {
    LocalMemoryLimit limit(bytes);
    for (const Case& c : {Case{{2, 3}, -1}, Case{{5, 300}, -1}, Case{{3, 4100}, -1},
                          Case{{2, 4097}, 1}, Case{{3, 2, 1}, 1}}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, " << Shape(c.dims).Str());
      CheckForward(c, DataType::kFloat, DataType::kFloat, false);
      CheckBackward(c, DataType::kFloat);
    }
  }
  // Double rows take twice the room: their reduction arrays alone need 4096 bytes.
  for (uint64_t bytes : {4200u, 24000u, 40000u}) {
    LocalMemoryLimit limit(bytes);
    for (const Case& c : {Case{{5, 300}, -1}, Case{{3, 4100}, -1}, Case{{2, 4097}, 1}}) {
      SCOPED_TRACE(::testing::Message() << bytes << " bytes, double " << Shape(c.dims).Str());
      CheckForward(c, DataType::kDouble, DataType::kDouble, false);
      CheckBackward(c, DataType::kDouble);
    }
  }
}

TEST_F(SoftmaxKernelTest, OneElementAxis) {
  const Case c{{3, 1, 2}, 1};
  const std::vector<double> x = {1, -2, 3, 0.5, 7, -9};
  EXPECT_EQ((Forward<Softmax, SoftmaxOption>(c, DataType::kFloat, DataType::kFloat, x)),
            std::vector<double>(6, 1.0));
  EXPECT_EQ((Forward<LogSoftmax, LogSoftmaxOption>(c, DataType::kFloat, DataType::kFloat, x)),
            std::vector<double>(6, 0.0));
  EXPECT_EQ((Backward<SoftmaxBackward, SoftmaxBackwardOption>(c, DataType::kFloat, x,
                                                              std::vector<double>(6, 1.0))),
            std::vector<double>(6, 0.0));
  EXPECT_EQ((Backward<LogSoftmaxBackward, LogSoftmaxBackwardOption>(c, DataType::kFloat, x,
                                                                    std::vector<double>(6, 0.0))),
            std::vector<double>(6, 0.0));
}

// A NaN makes its own slice NaN and leaves the others alone, in both layouts.
TEST_F(SoftmaxKernelTest, NaNStaysInItsSlice) {
  for (int axis : {1, 0}) {
    const Case c{{2, 5}, axis};
    std::vector<double> x = Values(10, 5);
    x[6] = kNaN;
    const std::vector<double> got =
        Forward<Softmax, SoftmaxOption>(c, DataType::kFloat, DataType::kFloat, x);
    const std::vector<double> want = SoftmaxRef(c.dims, axis, x, false);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << "axis " << axis << " at " << i;
    }
  }
}

TEST_F(SoftmaxKernelTest, NoElementsIsANoOp) {
  const TensorOption desc(Shape({0, 5}), DataType::kFloat);
  Buffer none;
  queue().Submit<Softmax>(SoftmaxOption(-1), desc, none, desc, none);
  queue().Submit<LogSoftmax>(LogSoftmaxOption(0), desc, none, desc, none);
  SoftmaxBackwardOption option;
  queue().Submit<SoftmaxBackward>(option, desc, none, desc, none, desc, none);
}

TEST_F(SoftmaxKernelTest, RefusesBadOperands) {
  const TensorOption desc(Shape({2, 3}), DataType::kFloat);
  Buffer x = UploadAs(DataType::kFloat, Values(6, 1));
  Buffer small = Scratch(DataType::kFloat, 5);
  EXPECT_THROW(Softmax::Create(queue().impl(), SoftmaxOption(2), desc, x, desc, x),
               std::out_of_range);
  EXPECT_THROW(Softmax::Create(queue().impl(), SoftmaxOption(-3), desc, x, desc, x),
               std::out_of_range);
  // An output of another element count, and a buffer smaller than its tensor.
  EXPECT_THROW(Softmax::Create(queue().impl(), SoftmaxOption(1), desc, x,
                               TensorOption(Shape({2, 2}), DataType::kFloat), x),
               std::runtime_error);
  EXPECT_THROW(Softmax::Create(queue().impl(), SoftmaxOption(1), desc, x, desc, small),
               std::runtime_error);
  SoftmaxBackwardOption option;
  option.axis_ = 1;
  EXPECT_THROW(SoftmaxBackward::Create(queue().impl(), option, desc, small, desc, x, desc, x),
               std::runtime_error);
}

// The whole normalisation and softmax family is registered when the library loads.
TEST(NormalizationRegistrationTest, EveryNameIsRegistered) {
  for (const char* name :
       {"BatchNorm", "BatchNormTrain", "BatchNormBackward", "GroupNorm", "GroupNormWithTraining",
        "GroupNormBackward", "InstanceNorm", "LayerNorm", "LayerNormWithTraining",
        "LayerNormBackward", "LogSoftmax", "LogSoftmaxBackward", "MaxNorm", "Renorm", "RMSNorm",
        "Softmax", "SoftmaxBackward"}) {
    EXPECT_EQ(cl::ClModule::singleton().kernels().count(name), 1u) << name;
  }
}

}  // namespace
}  // namespace mira::testing
