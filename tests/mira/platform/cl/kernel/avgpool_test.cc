/*
 * Checks the 2D average pooling kernels, forward and backward, against plain loops on the host.
 * Window describes one pooling setup. OutExtent gives the output size for it, Clip the input
 * elements each window covers, and Divisor the number their sum is divided by; both reference
 * loops share these three, so an edit to one shifts the expectations of both directions. The tests
 * upload generated data, submit the kernel with options from MakeOption and compare the downloaded
 * result with the reference. A last test expects bad options, shapes and sizes to raise runtime
 * errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"

namespace mira::testing {
namespace {

// Index 0 of ksize and stride is the height axis and index 1 the width axis. The padding of an
// axis sits at 2 * axis and 2 * axis + 1, which OutExtent relies on.
struct Window {
  std::array<int32_t, 2> ksize;
  std::array<int32_t, 2> stride;
  std::array<int32_t, 4> padding;  // top, bottom, left, right
  bool count_include_pad;
  // Zero means no override, in which case count_include_pad decides the divisor. A nonzero value
  // wins over that flag.
  int32_t divisor;
  // Not copied by MakeOption: the kernel sees the rounding solely through the output shape it is
  // given.
  bool ceil;
};

// The framework's output extent with floor or ceiling rounding; the last window starts inside
// the image or its leading padding.
long OutExtent(long in, const Window& w, int axis) {
  const long pad = w.padding[2 * axis];
  const long room = in + pad + w.padding[2 * axis + 1] - w.ksize[axis];
  const long s = w.stride[axis];
  // Adding s - 1 before dividing rounds up, which holds for a room of zero or more. With 6
  // columns, padding 1 and 1, kernel 3 and stride 2, room is 5, so floor gives 3 windows and ceil
  // gives 4.
  long out = (w.ceil ? (room + s - 1) / s : room / s) + 1;
  // Rounding up can add a window that begins beyond the image. With 3 elements, kernel 1, stride 3
  // and no padding, ceil gives 2 windows, but the second would start at 3, past the last element,
  // so 1 remains.
  if (w.ceil && (out - 1) * s >= in + pad) --out;
  return out;
}

// Works for both the forward and the backward option type because they share these field names, so
// both directions are driven by the same Window.
template <typename Option>
Option MakeOption(const Window& w) {
  Option option;
  option.ksize_ = w.ksize;
  option.stride_ = w.stride;
  option.padding_ = w.padding;
  option.count_include_pad_ = w.count_include_pad;
  option.divisor_override_ = w.divisor;
  return option;
}

// Window (yo, xo) clipped to the plane: {y0, y1, x0, x1}.
std::array<long, 4> Clip(const Window& w, long h, long wd, long yo, long xo) {
  // The origin is in input coordinates and is negative while the window still overlaps the leading
  // padding. With padding 1, kernel 3 and stride 1, window 0 spans -1 to 2 and is clipped to 0 to
  // 2. The ends are exclusive, and a window outside the plane gets a start that is not below its
  // end, so loops over it do nothing.
  const long yi = yo * w.stride[0] - w.padding[0], xi = xo * w.stride[1] - w.padding[2];
  return {std::max(0L, yi), std::min(yi + w.ksize[0], h), std::max(0L, xi),
          std::min(xi + w.ksize[1], wd)};
}

// The divisor of a clipped window: the override, the whole window, or the elements inside.
float Divisor(const Window& w, const std::array<long, 4>& c) {
  // The order matters: the override comes before the padding flag. For the corner window of a 5x5
  // plane with a 3x3 kernel and padding 1, the override 2 gives 2, counting the padding gives 9,
  // and otherwise the 4 elements inside count. These small whole numbers are exact in float, so a
  // caller dividing a double loses no precision.
  if (w.divisor != 0) return static_cast<float>(w.divisor);
  if (w.count_include_pad) return static_cast<float>(w.ksize[0] * w.ksize[1]);
  // Each side is clamped before multiplying, since two negative extents would otherwise give a
  // positive count. A window without elements yields 0.
  return static_cast<float>(std::max(0L, c[1] - c[0]) * std::max(0L, c[3] - c[2]));
}

struct Case {
  DataType in_type;
  DataType out_type;
  // The last two dimensions are height and width; whatever precedes them is flattened into planes,
  // so three and four dimensions both work.
  std::vector<long> dims;
  Window window;
  // With 4 rows, kernel 2 and stride 2 the extent is 2, and an extra of 1 adds a window starting
  // at row 4, which covers nothing. Its sum of 0 is divided by 0 when padding is not counted,
  // giving NaN, and by 4 when it is, giving 0.
  long extra;  // output rows and columns beyond the framework's extents
};

// Plain, padded (with and without counting the padding), overridden, ceiling rounding (windows
// clipped at the far edge), asymmetric windows, integer truncation, mixed types, double input
// divided in single precision, and windows wholly outside the input.
const std::vector<Case> kCases = {
    {DataType::kFloat, DataType::kFloat, {2, 3, 6, 8}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, 0, 0, 0}, 0},
    {DataType::kFloat, DataType::kFloat, {1, 2, 5, 5}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, 0, 0, 0}, 0},
    {DataType::kFloat, DataType::kFloat, {1, 2, 5, 5}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, 1, 0, 0}, 0},
    {DataType::kFloat, DataType::kFloat, {1, 2, 5, 5}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, 0, 2, 0}, 0},
    {DataType::kHalf, DataType::kHalf, {2, 2, 7, 9}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, 1, 0, 1}, 0},
    {DataType::kHalf, DataType::kHalf, {3, 7, 6}, {{3, 2}, {2, 1}, {1, 1, 0, 0}, 0, 0, 1}, 0},
    {DataType::kDouble, DataType::kDouble, {1, 2, 5, 6}, {{2, 3}, {1, 2}, {1, 1, 1, 1}, 0, 0, 1},
     0},
    {DataType::kInt32, DataType::kInt32, {2, 1, 6, 6}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, 0, 0, 0},
     0},
    {DataType::kInt8, DataType::kFloat, {1, 3, 4, 5}, {{2, 2}, {1, 1}, {0, 0, 0, 0}, 0, 0, 0}, 0},
    {DataType::kUInt8, DataType::kUInt8, {2, 4, 4}, {{2, 3}, {2, 1}, {0, 0, 1, 1}, 1, 0, 0}, 0},
    {DataType::kFloat, DataType::kFloat, {1, 1, 4, 4}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, 0, 0, 0}, 1},
    {DataType::kFloat, DataType::kFloat, {1, 1, 4, 4}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, 1, 0, 0}, 1},
};

// Yields a repeatable, scattered pattern: 37 and 101 share no factor, so the first 101 values are
// all different. Floating types get -49.75, -12.75 and so on up to at most 50.25, signed integers
// stay within -50 to 50, and kUInt8 within 0 to 100, so nothing overflows. Quarters are exact even
// in half precision, which keeps the sums free of rounding.
std::vector<double> Values(DataType type, size_t count) {
  std::vector<double> values(count);
  const double fraction = TypeTraitsHelper::IsFloattingPoint(type) ? 0.25 : 0;
  const bool is_unsigned = type == DataType::kUInt8;
  for (size_t i = 0; i < count; ++i) {
    const double v = static_cast<double>((i * 37) % 101) - (is_unsigned ? 0 : 50) + fraction;
    values[i] = CastTo(type, v);
  }
  return values;
}

class AvgPoolTest : public KernelTest {};

TEST_F(AvgPoolTest, ForwardMatchesReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.in_type << " -> " << c.out_type << " " << Shape(c.dims)
                                      << " pad " << c.window.count_include_pad << " div "
                                      << c.window.divisor << " ceil " << c.window.ceil);
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    const long oh = OutExtent(h, c.window, 0) + c.extra, ow = OutExtent(w, c.window, 1) + c.extra;
    std::vector<long> out_dims = c.dims;
    out_dims[out_dims.size() - 2] = oh;
    out_dims.back() = ow;
    // The leading dimensions collapse into one plane count, so the loops below index a flat
    // row-major array.
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    const std::vector<double> in = Values(c.in_type, Numel(c.dims));
    std::vector<double> want;
    for (long p = 0; p < planes; ++p) {
      for (long yo = 0; yo < oh; ++yo) {
        for (long xo = 0; xo < ow; ++xo) {
          const std::array<long, 4> clip = Clip(c.window, h, w, yo, xo);
          double sum = 0;
          for (long y = clip[0]; y < clip[1]; ++y) {
            for (long x = clip[2]; x < clip[3]; ++x) sum += in[(p * h + y) * w + x];
          }
          // Double output is averaged in double, everything else in float.
          const double mean = c.out_type == DataType::kDouble
                                  ? sum / Divisor(c.window, clip)
                                  : static_cast<float>(sum) / Divisor(c.window, clip);
          // Results are appended by plane, row and column, matching the row-major layout of
          // out_dims. The cast brings the mean to what the output type can hold before comparing.
          want.push_back(CastTo(c.out_type, mean));
        }
      }
    }
    Buffer x = UploadAs(c.in_type, in);
    Buffer y = Scratch(c.out_type, want.size());
    queue().Submit<AvgPool2D>(MakeOption<AvgPool2DOption>(c.window),
                              TensorOption(Shape(c.dims), c.in_type), x,
                              TensorOption(Shape(out_dims), c.out_type), y);
    // A float-rounded double mean is off by about 1e-8 relative.
    if (c.out_type == DataType::kDouble) {
      ExpectNearAs(c.out_type, DownloadAs(c.out_type, y, want.size()), want, 0, 1e-13);
    } else {
      ExpectNearAs(c.out_type, DownloadAs(c.out_type, y, want.size()), want, 1);
    }
  }
}

// Every input element receives, from each window containing it, that window's gradient divided
// by its forward divisor: overlapping windows add up, elements between windows receive 0.
TEST_F(AvgPoolTest, BackwardSpreadsGradientsByForwardDivisors) {
  // One type serves both the gradient and the result, and there is no extra extent, so each window
  // here holds at least one element and no divisor is 0.
  struct GradCase {
    DataType type;
    std::vector<long> dims;
    Window window;
  };
  const std::vector<GradCase> cases = {
      {DataType::kFloat, {2, 2, 6, 7}, {{3, 3}, {1, 1}, {0, 0, 0, 0}, 0, 0, 0}},
      {DataType::kFloat, {1, 2, 6, 6}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, 0, 0, 0}},
      {DataType::kFloat, {1, 2, 6, 6}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, 1, 0, 0}},
      {DataType::kHalf, {1, 3, 7, 7}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, 1, 0, 1}},
      {DataType::kFloat, {2, 7, 8}, {{2, 2}, {3, 3}, {0, 0, 0, 0}, 0, 0, 0}},
      {DataType::kDouble, {1, 1, 6, 8}, {{2, 3}, {2, 1}, {1, 1, 1, 1}, 0, 3, 1}},
      {DataType::kFloat, {1, 2, 7, 5}, {{3, 2}, {2, 1}, {1, 1, 0, 0}, 0, 0, 1}},
  };
  for (const GradCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims) << " pad "
                                      << c.window.count_include_pad << " div "
                                      << c.window.divisor << " ceil " << c.window.ceil);
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    const long oh = OutExtent(h, c.window, 0), ow = OutExtent(w, c.window, 1);
    std::vector<long> out_dims = c.dims;
    out_dims[out_dims.size() - 2] = oh;
    out_dims.back() = ow;
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    std::vector<double> dy(Numel(out_dims));
    // Cycles through seven values from -1.25 to 1.75 in steps of 0.5. None is zero, so each window
    // contributes something, and both signs occur.
    for (size_t i = 0; i < dy.size(); ++i) dy[i] = CastTo(c.type, 0.5 * (i % 7) - 1.25);
    // Starts at zero because shares are accumulated. With kernel 2 and stride 3 on 7 rows, the
    // windows cover rows 0, 1, 3 and 4, and rows 2, 5 and 6 keep this 0.
    std::vector<double> want(Numel(c.dims), 0.0);
    for (long p = 0; p < planes; ++p) {
      for (long yo = 0; yo < oh; ++yo) {
        for (long xo = 0; xo < ow; ++xo) {
          const std::array<long, 4> clip = Clip(c.window, h, w, yo, xo);
          // The gradient has the shape of the pooled output, hence oh and ow here, while the
          // target below is indexed with h and w.
          const double g = dy[(p * oh + yo) * ow + xo] / Divisor(c.window, clip);
          for (long y = clip[0]; y < clip[1]; ++y) {
            for (long x = clip[2]; x < clip[3]; ++x) want[(p * h + y) * w + x] += g;
          }
        }
      }
    }
    // Narrowing waits until all shares are summed in double. Types other than double pass through
    // float first, so a half result is rounded twice.
    for (double& v : want) {
      v = CastTo(c.type, c.type == DataType::kDouble ? v : static_cast<float>(v));
    }
    Buffer grad = UploadAs(c.type, dy);
    // One element more than the gradient (a view at the start of a larger storage): left alone.
    Buffer dx = Scratch(c.type, want.size() + 1);
    queue().Submit<AvgPool2DBackward>(MakeOption<AvgPool2DBackwardOption>(c.window),
                                      TensorOption(Shape(out_dims), c.type), grad,
                                      TensorOption(Shape(c.dims), c.type), dx);
    // Float sums of shares of both signs: the rounding is absolute, not relative to the result.
    // Double shares (a third here) sum in double.
    if (c.type == DataType::kDouble) {
      ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 0, 1e-14);
    } else {
      ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 2,
                   c.type == DataType::kHalf ? 2e-3 : 1e-6);
    }
    EXPECT_EQ(DownloadAs(c.type, dx, want.size() + 1).back(), ScratchValue(c.type))
        << "past the gradient";
  }
}

TEST_F(AvgPoolTest, RefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  // Both buffers hold 64 elements, enough for each shape below except the 16x16 one, so the
  // earlier refusals cannot stem from buffer size.
  Buffer x = UploadAs(t, std::vector<double>(64, 1));
  Buffer y = Scratch(t, 64);
  const Window good = {{2, 2}, {2, 2}, {0, 0, 0, 0}, 0, 0, 0};
  Window negative = good;
  negative.padding[3] = -1;
  Window zero_stride = good;
  zero_stride.stride[1] = 0;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AvgPool2D>(MakeOption<AvgPool2DOption>(negative),
                                  TensorOption(Shape({1, 4, 4}), t), x,
                                  TensorOption(Shape({1, 2, 2}), t), y);
      },
      "pad must be non-negative!");
  ExpectRuntimeErrorWith(
      [&] {
        // The backward kernel takes the pooled shape first and the input shape second, so the
        // buffers swap roles and x is the destination.
        queue().Submit<AvgPool2DBackward>(MakeOption<AvgPool2DBackwardOption>(negative),
                                          TensorOption(Shape({1, 2, 2}), t), y,
                                          TensorOption(Shape({1, 4, 4}), t), x);
      },
      "pad must be non-negative!");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AvgPool2DBackward>(MakeOption<AvgPool2DBackwardOption>(zero_stride),
                                          TensorOption(Shape({1, 2, 2}), t), y,
                                          TensorOption(Shape({1, 4, 4}), t), x);
      },
      "stride must be at least 1");
  ExpectRuntimeErrorWith(
      [&] {
        // The 2x2 extents suit a 4x4 input with this window; the mismatch is one plane against
        // two.
        queue().Submit<AvgPool2D>(MakeOption<AvgPool2DOption>(good),
                                  TensorOption(Shape({1, 4, 4}), t), x,
                                  TensorOption(Shape({2, 2, 2}), t), y);
      },
      "differ in their planes");
  ExpectRuntimeErrorWith(
      [&] {
        // The extents agree, as (16 - 2) / 2 + 1 is 8, and the output's 64 elements fit exactly.
        // The input needs 256 elements from a buffer of 64, so it alone triggers the error.
        queue().Submit<AvgPool2D>(MakeOption<AvgPool2DOption>(good),
                                  TensorOption(Shape({1, 16, 16}), t), x,
                                  TensorOption(Shape({1, 8, 8}), t), y);
      },
      "greater than buffer size");
}

}  // namespace
}  // namespace mira::testing
