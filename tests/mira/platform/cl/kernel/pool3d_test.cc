/*
 * Checks 3-D max, average and adaptive average pooling, forward and backward, against plain
 * nested-loop references on the host. Shapes are read from the last three dimensions, and all
 * leading ones are folded into a count of volumes. Reference covers max pooling and also supplies
 * the indices for its backward test, while the two ForEach helpers enumerate average windows and
 * let forward and backward tests share the same taps. Separate tests check the messages for shapes
 * and options that do not fit, and what happens when there are no windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"

namespace mira::testing {
namespace {

// The arrays share one axis order, so for axis a the near padding is padding[2 * a] and the far
// padding is padding[2 * a + 1].
struct Window3D {
  std::array<int32_t, 3> ksize;  // depth, height, width
  std::array<int32_t, 3> stride;
  std::array<int32_t, 6> padding;  // front, back, top, bottom, left, right
  std::array<int32_t, 3> dilation;
};

// The extents of dims with the last three replaced by the exactly tiled window counts.
std::vector<long> PooledDims(const std::vector<long>& dims, const Window3D& w) {
  std::vector<long> out = dims;
  for (int axis = 0; axis < 3; ++axis) {
    long& extent = out[out.size() - 3 + axis];
    // The span of a dilated kernel is (ksize - 1) * dilation + 1, and room is the distance its
    // start can travel. Extent 5 with padding 1 and 1, kernel 3 and dilation 2 leaves 5 + 2 - 4 -
    // 1 = 2, so stride 2 gives 2 windows. The division drops any remainder.
    const long room = extent + w.padding[2 * axis] + w.padding[2 * axis + 1] -
                      (w.ksize[axis] - 1L) * w.dilation[axis] - 1;
    extent = room / w.stride[axis] + 1;
  }
  return out;
}

// Where a maximum starts: -infinity for floating types, the lowest value for integers.
double Lowest(DataType type) {
  // Infinity has no integer counterpart, so integer inputs start from the lowest 32-bit value, far
  // below the -100 at which the generated integers begin.
  if (TypeTraitsHelper::IsFloattingPoint(type)) return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<int32_t>::lowest();
}

// The first tap of a window at `start` that is not before the input, stepping by `dilation`.
long FirstTap(long start, long dilation) {
  while (start < 0) start += dilation;
  // Stepping keeps the result on the window's own grid: start -1 with dilation 2 yields 1, whereas
  // clamping would yield 0, a position the window does not read.
  return start;
}

// One entry per output element in both vectors. Indices are relative to their own volume, not to
// the whole tensor, and are held as double so that the same upload and comparison helpers serve
// them; integers of this size are exact in double.
struct Pooled {
  std::vector<double> values;
  std::vector<double> indices;
};

// Max of every window over the taps inside the volume, starting from -infinity (the lowest value
// for integers); a tap takes over when greater or NaN, and a window no tap beats names its first
// tap inside the volume.
Pooled Reference(DataType type, const std::vector<double>& in, const std::vector<long>& dims,
                 const std::vector<long>& out_dims, const Window3D& win) {
  const size_t r = dims.size();
  const long d = dims[r - 3], h = dims[r - 2], w = dims[r - 1];
  const long od = out_dims[r - 3], oh = out_dims[r - 2], ow = out_dims[r - 1];
  // Everything before the last three dimensions is folded: {2, 3, 4, 4, 4} has 6 volumes and {2,
  // 4, 5, 6} has 2. The division requires non-zero depth, height and width.
  const long volumes = static_cast<long>(Numel(dims)) / (d * h * w);
  Pooled out;
  for (long b = 0; b < volumes; ++b) {
    for (long zo = 0; zo < od; ++zo) {
      for (long yo = 0; yo < oh; ++yo) {
        for (long xo = 0; xo < ow; ++xo) {
          // Only the near paddings shift the start, which may be negative; the far paddings have
          // already taken effect through the number of windows in out_dims.
          const long zi = zo * win.stride[0] - win.padding[0];
          const long yi = yo * win.stride[1] - win.padding[2];
          const long xi = xo * win.stride[2] - win.padding[4];
          double m = Lowest(type);
          // The starting index matters when no tap beats the starting value. In a 3 x 3 x 5
          // volume, a window at depth 0 starting at row -1 and column -1 with dilation 2 in both
          // names row 1, column 1, which is 1 + 1 * 5 = 6.
          long at = FirstTap(xi, win.dilation[2]) + FirstTap(yi, win.dilation[1]) * w +
                    FirstTap(zi, win.dilation[0]) * w * h;
          for (long kz = 0; kz < win.ksize[0]; ++kz) {
            const long z = zi + kz * win.dilation[0];
            for (long ky = 0; ky < win.ksize[1]; ++ky) {
              const long y = yi + ky * win.dilation[1];
              for (long kx = 0; kx < win.ksize[2]; ++kx) {
                const long x = xi + kx * win.dilation[2];
                // Padding positions are skipped rather than read as 0; otherwise a window of
                // negative values touching the border would report 0.
                if (z < 0 || z >= d || y < 0 || y >= h || x < 0 || x >= w) continue;
                const double v = in[((b * d + z) * h + y) * w + x];
                // The strict comparison makes the first of equal values win, in depth, height,
                // width order. Nothing compares greater than NaN, so once m is NaN only another
                // NaN replaces it: the value stays NaN and the index ends at the last NaN of the
                // window.
                if (v > m || std::isnan(v)) {
                  m = v;
                  // The volume number b is left out here, unlike in the read above, which makes
                  // the index local to the volume.
                  at = (z * h + y) * w + x;
                }
              }
            }
          }
          out.values.push_back(m);
          out.indices.push_back(static_cast<double>(at));
        }
      }
    }
  }
  return out;
}

// The fills target separate rules: distinct values show which element was chosen, a constant
// forces ties, -infinity leaves no tap able to beat the start, and scattered NaN tests
// propagation.
enum class Fill { kDistinct, kConstant, kNegativeInfinity, kSomeNaN };

std::vector<double> PoolValues(DataType type, size_t count, Fill fill) {
  std::vector<double> values(count);
  const double fraction = TypeTraitsHelper::IsFloattingPoint(type) ? 0.25 : 0;
  for (size_t i = 0; i < count; ++i) {
    switch (fill) {
      case Fill::kDistinct:
        // 37 and 211 share no factor, so 211 consecutive elements all differ and the sequence then
        // repeats. Element 6 gives 222 % 211 = 11, hence -89, or -88.75 with the fraction. The
        // quarter is exactly representable in half at this magnitude, so rounding creates no ties.
        values[i] = CastTo(type, static_cast<double>((i * 37) % 211) - 100 + fraction);
        break;
      case Fill::kConstant:
        values[i] = 3;
        break;
      case Fill::kNegativeInfinity:
        values[i] = -std::numeric_limits<double>::infinity();
        break;
      case Fill::kSomeNaN:
        // Elements 1, 3, 6 and 10 are the first NaNs; the two periods place NaNs at varying
        // positions within the windows, with ordinary values before and after them.
        values[i] = i % 5 == 1 || i % 7 == 3 ? std::numeric_limits<double>::quiet_NaN()
                                             : static_cast<double>((i * 37) % 211) - 100;
        break;
    }
  }
  return values;
}

MaxPool3DOption MaxOption(const Window3D& w) {
  MaxPool3DOption option;
  option.ksize_ = w.ksize;
  option.stride_ = w.stride;
  option.padding_ = w.padding;
  option.dilation_ = w.dilation;
  return option;
}

class Pool3DTest : public KernelTest {};

// One volume and several (the third work dimension folds them), a half input stored as float,
// padding with dilation (a window starting before the volume reads only the taps inside),
// windows wholly in the padding, 4-D input, ties and windows of -infinity.
TEST_F(Pool3DTest, MaxPoolValuesAndIndicesMatchReference) {
  struct Case {
    DataType in_type;
    DataType out_type;
    std::vector<long> dims;
    Window3D window;
    Fill fill;
  };
  const std::vector<Case> cases = {
      {DataType::kFloat,
       DataType::kFloat,
       {1, 1, 4, 4, 4},
       {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kFloat,
       DataType::kFloat,
       {2, 3, 4, 4, 4},
       {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kHalf,
       DataType::kFloat,
       {1, 2, 5, 6, 7},
       {{3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kHalf,
       DataType::kHalf,
       {2, 1, 4, 5, 5},
       {{2, 3, 3}, {2, 2, 2}, {0, 0, 1, 1, 1, 1}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kFloat,
       DataType::kFloat,
       {1, 1, 5, 5, 5},
       {{3, 2, 2}, {2, 1, 2}, {1, 1, 0, 0, 1, 0}, {2, 2, 1}},
       Fill::kDistinct},
      {DataType::kInt32,
       DataType::kInt32,
       {2, 4, 5, 6},
       {{2, 2, 3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kDouble,
       DataType::kDouble,
       {1, 1, 1, 3, 3},
       {{1, 1, 1}, {1, 1, 1}, {2, 2, 0, 0, 0, 0}, {1, 1, 1}},
       Fill::kDistinct},
      {DataType::kFloat,
       DataType::kFloat,
       {1, 1, 4, 4, 4},
       {{3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
       Fill::kConstant},
      {DataType::kFloat,
       DataType::kFloat,
       {1, 2, 2, 4, 4},
       {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}},
       Fill::kNegativeInfinity},
      // Windows of -infinity starting in the padding with dilation: the index names the first
      // tap inside the volume, not the clamped start.
      {DataType::kFloat,
       DataType::kFloat,
       {1, 1, 3, 3, 5},
       {{1, 2, 3}, {1, 1, 1}, {0, 0, 1, 1, 1, 1}, {1, 2, 2}},
       Fill::kNegativeInfinity},
      {DataType::kDouble,
       DataType::kDouble,
       {1, 2, 3, 4, 5},
       {{2, 2, 2}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {2, 2, 2}},
       Fill::kNegativeInfinity},
      // NaN propagates, whatever follows it in the window.
      {DataType::kFloat,
       DataType::kFloat,
       {1, 2, 4, 4, 5},
       {{2, 2, 3}, {1, 2, 1}, {0, 0, 1, 1, 1, 1}, {1, 1, 1}},
       Fill::kSomeNaN},
      {DataType::kDouble,
       DataType::kDouble,
       {1, 1, 3, 4, 6},
       {{3, 2, 2}, {1, 1, 2}, {1, 1, 0, 0, 1, 1}, {1, 1, 1}},
       Fill::kSomeNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_type << "->" << c.out_type << " " << Shape(c.dims));
    const std::vector<long> out_dims = PooledDims(c.dims, c.window);
    const std::vector<double> in = PoolValues(c.in_type, Numel(c.dims), c.fill);
    // The reference chooses maxima among the input's values, and only afterwards are they
    // converted to the output type, so the choice does not depend on how the output rounds.
    Pooled want = Reference(c.in_type, in, c.dims, out_dims, c.window);
    for (double& v : want.values) v = CastTo(c.out_type, v);
    const MaxPool3DOption option = MaxOption(c.window);
    const TensorOption in_option(Shape(c.dims), c.in_type);
    const TensorOption out_option(Shape(out_dims), c.out_type);
    Buffer x = UploadAs(c.in_type, in);
    Buffer values = Scratch(c.out_type, Numel(out_dims));
    // Max pooling can be submitted with or without an index operand. Both forms run on the same
    // input and must give the same values.
    Buffer values_only = Scratch(c.out_type, Numel(out_dims));
    Buffer indices = Scratch(DataType::kInt64, Numel(out_dims));
    queue().Submit<MaxPool3D>(option, in_option, x, out_option, values,
                              TensorOption(Shape(out_dims), DataType::kInt64), indices);
    queue().Submit<MaxPool3D>(option, in_option, x, out_option, values_only);
    // A maximum is picked, not computed, so the comparison is made with zero tolerance.
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, values, want.values.size()), want.values, 0);
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, values_only, want.values.size()), want.values,
                 0);
    ExpectNearAs(DataType::kInt64, DownloadAs(DataType::kInt64, indices, want.indices.size()),
                 want.indices, 0);
  }
}

// Every input element receives the sum of the gradients of the windows that chose it:
// overlapping windows add up, elements no window chose receive 0 (overwriting what was there).
TEST_F(Pool3DTest, MaxPoolBackwardSumsGradientsOfChosenElements) {
  struct Case {
    DataType type;
    DataType index_type;
    std::vector<long> dims;
    Window3D window;
  };
  const std::vector<Case> cases = {
      {DataType::kFloat,
       DataType::kInt64,
       {1, 1, 4, 5, 6},
       {{3, 3, 3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}}},
      {DataType::kHalf,
       DataType::kInt32,
       {2, 2, 5, 5, 5},
       {{3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}}},
      {DataType::kDouble,
       DataType::kInt64,
       {3, 4, 6, 6},
       {{2, 2, 2}, {2, 1, 2}, {0, 0, 0, 0, 0, 0}, {1, 2, 1}}},
      {DataType::kFloat,
       DataType::kInt32,
       {1, 2, 5, 5, 5},
       {{3, 2, 2}, {2, 1, 2}, {1, 1, 0, 0, 1, 0}, {2, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims));
    const std::vector<long> out_dims = PooledDims(c.dims, c.window);
    // Float values serve whatever the case's gradient type is, because the reference is needed
    // only for the chosen positions; the backward kernel receives those indices and no forward
    // values.
    const Pooled pooled =
        Reference(DataType::kFloat, PoolValues(DataType::kFloat, Numel(c.dims), Fill::kDistinct),
                  c.dims, out_dims, c.window);
    const size_t r = c.dims.size();
    const long volume = c.dims[r - 3] * c.dims[r - 2] * c.dims[r - 1];
    const long out_volume = out_dims[r - 3] * out_dims[r - 2] * out_dims[r - 1];
    std::vector<double> dy(Numel(out_dims));
    // Gradients cycle through -1.25 to 1.75 in steps of 0.5. Sums of a few such values are exact
    // even in half, so overlapping windows bring no rounding noise.
    for (size_t i = 0; i < dy.size(); ++i) dy[i] = CastTo(c.type, 0.5 * (i % 7) - 1.25);
    std::vector<double> want(Numel(c.dims), 0.0);
    for (size_t i = 0; i < dy.size(); ++i) {
      // Dividing by out_volume finds the volume of window i, and its local index is added to that
      // volume's offset. For {2, 2, 5, 5, 5} each volume has 27 windows and 125 elements, so
      // window 30 lies in volume 1 and its offset is 125. Using += lets windows that chose the
      // same element accumulate.
      want[static_cast<long>(i) / out_volume * volume + static_cast<long>(pooled.indices[i])] +=
          dy[i];
    }
    for (double& v : want) v = CastTo(c.type, static_cast<float>(v));
    MaxPool3DWithIndicesBackwardOption option;
    option.ksize_ = c.window.ksize;
    option.stride_ = c.window.stride;
    option.padding_ = c.window.padding;
    option.dilation_ = c.window.dilation;
    Buffer grad = UploadAs(c.type, dy);
    Buffer indices = UploadAs(c.index_type, pooled.indices);
    // The buffer starts at 7 so that an element the kernel fails to overwrite, or adds to, differs
    // from the expected sum.
    Buffer dx = UploadAs(c.type, std::vector<double>(want.size(), 7));
    queue().Submit<MaxPool3DWithIndicesBackward>(option, TensorOption(Shape(out_dims), c.type),
                                                 grad, TensorOption(Shape(out_dims), c.index_type),
                                                 indices, TensorOption(Shape(c.dims), c.type), dx);
    ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 1);
  }
}

// Each refused request departs from a fitting one in a shape, a stride or an index type, and the
// expected text is that of the matching check. One accepted request in between shows that padding
// can make the refused extent fit.
TEST_F(Pool3DTest, MaxPoolRefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer x = UploadAs(t, std::vector<double>(250, 1));
  Buffer y = Scratch(t, 250);
  Buffer i = Scratch(DataType::kInt64, 250);
  const Window3D k2s2 = {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}};
  const TensorOption cube5(Shape({1, 1, 5, 5, 5}), t);
  // With extent 5, kernel 2 and stride 2 the start can travel 3, which is not a multiple of the
  // stride.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3D>(MaxOption(k2s2), cube5, x,
                                  TensorOption(Shape({1, 1, 2, 2, 2}), t), y);
      },
      "shape must be divisible!");
  // Padding the far sides tiles the volume exactly.
  Window3D padded = k2s2;
  padded.padding = {0, 1, 0, 1, 0, 1};
  // Each axis now has 5 + 1 - 2 = 4 positions to travel, hence 4 / 2 + 1 = 3 windows and 27
  // outputs in total.
  queue().Submit<MaxPool3D>(MaxOption(padded), cube5, x, TensorOption(Shape({1, 1, 3, 3, 3}), t),
                            y);
  EXPECT_EQ(DownloadAs(t, y, 27), std::vector<double>(27, 1));
  Window3D zero_stride = k2s2;
  zero_stride.stride = {2, 0, 2};
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3D>(MaxOption(zero_stride), TensorOption(Shape({1, 4, 4, 4}), t), x,
                                  TensorOption(Shape({1, 2, 2, 2}), t), y);
      },
      "stride must be at least 1");
  // The input holds one volume but the output claims three; the pooled extents themselves are
  // right.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3D>(MaxOption(k2s2), TensorOption(Shape({1, 4, 4, 4}), t), x,
                                  TensorOption(Shape({3, 2, 2, 2}), t), y);
      },
      "differ in their volumes");
  // The index shape must equal the value shape; here its last extent is 3 instead of 2.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3D>(MaxOption(k2s2), TensorOption(Shape({1, 4, 4, 4}), t), x,
                                  TensorOption(Shape({1, 2, 2, 2}), t), y,
                                  TensorOption(Shape({1, 2, 2, 3}), DataType::kInt64), i);
      },
      "expected");
  MaxPool3DWithIndicesBackwardOption backward;
  backward.ksize_ = k2s2.ksize;
  backward.stride_ = k2s2.stride;
  backward.dilation_ = k2s2.dilation;
  // The refusal follows the declared type of the index operand: the buffer was created for 64-bit
  // integers, but its description says float.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3DWithIndicesBackward>(
            backward, TensorOption(Shape({1, 2, 2, 2}), t), y,
            TensorOption(Shape({1, 2, 2, 2}), DataType::kFloat), i,
            TensorOption(Shape({1, 4, 4, 4}), t), x);
      },
      "indices must be integers");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool3DWithIndicesBackward>(
            backward, TensorOption(Shape({2, 2, 2, 2}), t), y,
            TensorOption(Shape({2, 2, 2, 2}), DataType::kInt64), i,
            TensorOption(Shape({1, 4, 4, 4}), t), x);
      },
      "differ in their volumes");
}

// No windows: the forward pass is a no-op and the backward pass zeroes the input gradient.
TEST_F(Pool3DTest, MaxPoolWithoutElements) {
  const DataType t = DataType::kFloat;
  const Window3D k2s2 = {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}};
  // A default-constructed buffer is passed for every operand whose shape has no elements.
  Buffer none;
  queue().Submit<MaxPool3D>(MaxOption(k2s2), TensorOption(Shape({0, 4, 4, 4}), t), none,
                            TensorOption(Shape({0, 2, 2, 2}), t), none);
  MaxPool3DWithIndicesBackwardOption backward;
  backward.ksize_ = k2s2.ksize;
  backward.stride_ = k2s2.stride;
  backward.dilation_ = k2s2.dilation;
  Buffer dx = UploadAs(t, std::vector<double>(8, 5));
  // A depth of 0 means the gradient has no windows although its leading dimension still matches
  // the input's. The input gradient does have 8 elements, so it must be cleared from 5 to 0 rather
  // than left as it was.
  queue().Submit<MaxPool3DWithIndicesBackward>(backward, TensorOption(Shape({1, 0, 1, 1}), t), none,
                                               TensorOption(Shape({1, 0, 1, 1}), DataType::kInt64),
                                               none, TensorOption(Shape({1, 2, 2, 2}), t), dx);
  EXPECT_EQ(DownloadAs(t, dx, 8), std::vector<double>(8, 0));
}

// Shared by forward and backward tests. In both, dims is the shape of the pooling input, and in
// the backward test in_type is therefore the type of the incoming gradient, whose shape is
// computed from dims.
struct AvgCase {
  DataType in_type;
  DataType out_type;
  std::vector<long> dims;
  Window3D window;  // dilation unused
  bool count_include_pad;
  // 0 means no override; another value replaces the divisor whatever count_include_pad says.
  int32_t divisor_override;
};

// The forward and backward option types have the same field names, so one template fills either
// from a case.
template <typename Option>
Option AvgOption(const AvgCase& c) {
  Option option;
  option.ksize_ = c.window.ksize;
  option.stride_ = c.window.stride;
  option.padding_ = c.window.padding;
  option.count_include_pad_ = c.count_include_pad;
  option.divisor_override_ = c.divisor_override;
  return option;
}

// Visits every output window of volume-folded `dims` with its output element, its taps clipped
// to the volume (flat input elements) and its divisor.
template <typename Visit>
void ForEachAvgWindow(const AvgCase& c, const std::vector<long>& out_dims, Visit visit) {
  const size_t r = c.dims.size();
  const long d = c.dims[r - 3], h = c.dims[r - 2], w = c.dims[r - 1];
  const long od = out_dims[r - 3], oh = out_dims[r - 2], ow = out_dims[r - 1];
  const long volumes = static_cast<long>(Numel(c.dims)) / (d * h * w);
  const Window3D& win = c.window;
  // Incremented once per window in the innermost loop and never reset, so it is the flat output
  // element across all volumes.
  long out = 0;
  for (long b = 0; b < volumes; ++b) {
    for (long zo = 0; zo < od; ++zo) {
      for (long yo = 0; yo < oh; ++yo) {
        for (long xo = 0; xo < ow; ++xo, ++out) {
          const long zi = zo * win.stride[0] - win.padding[0];
          const long yi = yo * win.stride[1] - win.padding[2];
          const long xi = xo * win.stride[2] - win.padding[4];
          std::vector<long> taps;
          // Clipping both ends drops the padding: a kernel of 3 starting at -1 on extent 4 keeps 0
          // and 1. Taps are consecutive because dilation is not applied here. A window entirely in
          // the padding runs no iterations and hands over an empty list.
          for (long z = std::max(zi, 0L); z < std::min(zi + win.ksize[0], d); ++z) {
            for (long y = std::max(yi, 0L); y < std::min(yi + win.ksize[1], h); ++y) {
              for (long x = std::max(xi, 0L); x < std::min(xi + win.ksize[2], w); ++x) {
                taps.push_back(((b * d + z) * h + y) * w + x);
              }
            }
          }
          // The override takes precedence, then the full kernel size, then the clipped count. A
          // corner window of a 3 x 3 x 3 kernel with padding 1 keeps 8 taps, so its divisor is 5
          // with an override of 5, 27 when padding counts and 8 otherwise.
          long divisor = static_cast<long>(taps.size());
          if (c.divisor_override != 0) {
            divisor = c.divisor_override;
          } else if (c.count_include_pad) {
            divisor = static_cast<long>(win.ksize[0]) * win.ksize[1] * win.ksize[2];
          }
          visit(out, taps, divisor);
        }
      }
    }
  }
}

// Clipped windows with the three divisor rules, several volumes, 4-D input, half and double,
// integer means truncated also into a floating output, and windows wholly in the padding (0/0
// without padding counted, 0 with it).
TEST_F(Pool3DTest, AvgPoolMatchesReference) {
  const Window3D k3p1 = {{3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}};
  const Window3D k2s2 = {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}};
  // Depth padding of 2 on both sides of a single plane gives 5 output planes with starts from -2
  // to 2, and only the middle one reads the input. For the others the sum is 0, divided by a
  // clipped count of 0 or by the kernel size of 1.
  const Window3D outside = {{1, 1, 1}, {1, 1, 1}, {2, 2, 0, 0, 0, 0}, {1, 1, 1}};
  const std::vector<AvgCase> cases = {
      {DataType::kFloat, DataType::kFloat, {1, 1, 4, 5, 6}, k3p1, false, 0},
      {DataType::kFloat, DataType::kFloat, {1, 1, 4, 5, 6}, k3p1, true, 0},
      {DataType::kFloat, DataType::kFloat, {1, 1, 4, 5, 6}, k3p1, true, 5},
      {DataType::kFloat, DataType::kFloat, {2, 3, 4, 4, 6}, k2s2, false, 0},
      {DataType::kHalf,
       DataType::kHalf,
       {1, 2, 5, 7, 7},
       {{3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
       false,
       0},
      {DataType::kDouble,
       DataType::kDouble,
       {3, 4, 6, 5},
       {{2, 3, 2}, {2, 1, 2}, {0, 0, 0, 0, 1, 0}, {1, 1, 1}},
       true,
       0},
      {DataType::kInt8, DataType::kFloat, {1, 1, 2, 4, 4}, k2s2, false, 0},
      {DataType::kInt32, DataType::kInt32, {2, 4, 4, 4}, k3p1, false, 0},
      {DataType::kFloat, DataType::kFloat, {1, 1, 1, 3, 3}, outside, false, 0},
      {DataType::kFloat, DataType::kFloat, {1, 1, 1, 3, 3}, outside, true, 0},
  };
  for (const AvgCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.in_type << "->" << c.out_type << " " << Shape(c.dims) << " pad "
                 << c.count_include_pad << " divisor " << c.divisor_override);
    const std::vector<long> out_dims = PooledDims(c.dims, c.window);
    const std::vector<double> in = SampleValues(c.in_type, Numel(c.dims), 7, 0, 8);
    const bool integral = !TypeTraitsHelper::IsFloattingPoint(c.in_type);
    std::vector<double> want(Numel(out_dims));
    ForEachAvgWindow(c, out_dims, [&](long out, const std::vector<long>& taps, long divisor) {
      double sum = 0;
      for (long t : taps) sum += in[t];
      // Double data is averaged in double, everything else in float.
      const double mean = c.in_type == DataType::kDouble
                              ? sum / static_cast<double>(divisor)
                              : static_cast<float>(sum) / static_cast<float>(divisor);
      // Truncation happens before the output conversion, so an integer input yields whole numbers
      // even in a float output, and -3.5 becomes -3.
      want[out] = CastTo(c.out_type, integral ? std::trunc(mean) : mean);
    });
    Buffer x = UploadAs(c.in_type, in);
    Buffer y = Scratch(c.out_type, want.size());
    queue().Submit<AvgPool3D>(AvgOption<AvgPool3DOption>(c), TensorOption(Shape(c.dims), c.in_type),
                              x, TensorOption(Shape(out_dims), c.out_type), y);
    // Sums and divisions round differently with the order of additions, so a tolerance is needed
    // here, tighter for double than for the types averaged in float.
    const bool dbl = c.out_type == DataType::kDouble;
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, y, want.size()), want, dbl ? 0 : 4,
                 dbl ? 1e-13 : 1e-5);
  }
}

// Each input element gathers every containing window's gradient over that window's divisor;
// positions between windows receive 0.
TEST_F(Pool3DTest, AvgPoolBackwardMatchesReference) {
  const Window3D k3p1 = {{3, 3, 3}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}};
  // Strides wider than the kernel leave holes in a 5 x 5 x 5 volume. Height windows cover rows 0-1
  // and 3-4, so row 2 gets nothing, and depth and width reach only positions 0, 2 and 4. Elements
  // in the holes must come out as 0, not as the previous contents.
  const Window3D gaps = {{1, 2, 1}, {2, 3, 2}, {0, 0, 0, 1, 0, 1}, {1, 1, 1}};
  const std::vector<AvgCase> cases = {
      {DataType::kFloat, DataType::kFloat, {1, 1, 4, 5, 6}, k3p1, false, 0},
      {DataType::kFloat, DataType::kFloat, {2, 2, 4, 5, 6}, k3p1, true, 0},
      {DataType::kDouble, DataType::kDouble, {3, 4, 5, 5}, k3p1, false, 6},
      {DataType::kHalf,
       DataType::kHalf,
       {1, 2, 5, 7, 7},
       {{3, 3, 3}, {2, 2, 2}, {1, 1, 1, 1, 1, 1}, {1, 1, 1}},
       false,
       0},
      {DataType::kInt32, DataType::kInt32, {1, 1, 4, 4, 4}, k3p1, true, 0},
      {DataType::kFloat, DataType::kFloat, {1, 1, 5, 5, 5}, gaps, false, 0},
  };
  for (const AvgCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_type << " " << Shape(c.dims) << " pad "
                                      << c.count_include_pad << " divisor " << c.divisor_override);
    const std::vector<long> out_dims = PooledDims(c.dims, c.window);
    const std::vector<double> dy = SampleValues(c.in_type, Numel(out_dims), 11, 0, 30);
    const bool integral = !TypeTraitsHelper::IsFloattingPoint(c.in_type);
    std::vector<double> want(Numel(c.dims), 0.0);
    // The forward window enumeration is reused in reverse: out now names the gradient element that
    // is read, and taps are the elements that receive it.
    ForEachAvgWindow(c, out_dims, [&](long out, const std::vector<long>& taps, long divisor) {
      // Without taps there is nothing to receive a share, and returning early also avoids dividing
      // by a clipped count of 0.
      if (taps.empty()) return;
      // Integer shares are truncated per window before they are added: a gradient of 30 over 27
      // contributes 1 and one of 20 contributes 0, so truncating the final sum instead would give
      // other results.
      const double share = integral ? std::trunc(dy[out] / divisor) : dy[out] / divisor;
      const bool dbl = c.out_type == DataType::kDouble;
      for (long t : taps) want[t] += dbl ? share : static_cast<float>(share);
    });
    for (double& v : want) {
      v = CastTo(c.out_type, c.out_type == DataType::kDouble ? v : static_cast<float>(v));
    }
    Buffer grad = UploadAs(c.in_type, dy);
    // One element more than the gradient (a view at the start of a larger storage): left alone.
    Buffer dx = UploadAs(c.out_type, std::vector<double>(want.size() + 1, 7));
    queue().Submit<AvgPool3DBackward>(AvgOption<AvgPool3DBackwardOption>(c),
                                      TensorOption(Shape(out_dims), c.in_type), grad,
                                      TensorOption(Shape(c.dims), c.out_type), dx);
    const bool dbl = c.out_type == DataType::kDouble;
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, dx, want.size()), want, dbl ? 0 : 4,
                 dbl ? 1e-13 : 1e-5);
    // The comparison above covers the gradient alone; this reads one element further, which must
    // still hold the initial 7.
    EXPECT_EQ(DownloadAs(c.out_type, dx, want.size() + 1).back(), 7) << "past the gradient";
  }
}

// Builds on one fitting request, {1, 4, 4, 4} pooled to {1, 2, 2, 2}, and changes an extent, a
// padding, a stride or the volume count in turn.
TEST_F(Pool3DTest, AvgPoolRefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer x = UploadAs(t, std::vector<double>(250, 1));
  Buffer y = Scratch(t, 250);
  const Window3D k2s2 = {{2, 2, 2}, {2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 1}};
  auto forward = [&](const Window3D& w, const std::vector<long>& in, const std::vector<long>& out) {
    queue().Submit<AvgPool3D>(AvgOption<AvgPool3DOption>({t, t, in, w, false, 0}),
                              TensorOption(Shape(in), t), x, TensorOption(Shape(out), t), y);
  };
  ExpectRuntimeErrorWith([&] { forward(k2s2, {1, 5, 4, 4}, {1, 2, 2, 2}); },
                         "shape must be divisible!");
  // The unchanged options are accepted once the extent tiles, so the refusal before it was due to
  // the shape. The mean of ones is 1 in all 8 outputs.
  forward(k2s2, {1, 4, 4, 4}, {1, 2, 2, 2});
  EXPECT_EQ(DownloadAs(t, y, 8), std::vector<double>(8, 1));
  Window3D negative = k2s2;
  // Entry 3 is the far side of the height axis; the other sides stay at 0, so one negative side is
  // enough to be refused.
  negative.padding[3] = -1;
  ExpectRuntimeErrorWith([&] { forward(negative, {1, 4, 4, 4}, {1, 2, 2, 2}); },
                         "pad must be non-negative!");
  Window3D zero_stride = k2s2;
  zero_stride.stride[0] = 0;
  ExpectRuntimeErrorWith([&] { forward(zero_stride, {1, 4, 4, 4}, {1, 2, 2, 2}); },
                         "stride must be at least 1");
  ExpectRuntimeErrorWith([&] { forward(k2s2, {1, 4, 4, 4}, {2, 2, 2, 2}); },
                         "differ in their volumes");
  // The backward pass checks volume counts as well: two gradient volumes cannot belong to one
  // input volume.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AvgPool3DBackward>(
            AvgOption<AvgPool3DBackwardOption>({t, t, {1, 4, 4, 4}, k2s2, false, 0}),
            TensorOption(Shape({2, 2, 2, 2}), t), y, TensorOption(Shape({1, 4, 4, 4}), t), x);
      },
      "differ in their volumes");
}

// Visits every adaptive window between the last three extents of `in_dims` (the pooled input)
// and `out_dims` with its output element and its flat input elements.
template <typename Visit>
void ForEachAdaptiveWindow(const std::vector<long>& in_dims, const std::vector<long>& out_dims,
                           Visit visit) {
  const size_t r = in_dims.size();
  const long d = in_dims[r - 3], h = in_dims[r - 2], w = in_dims[r - 1];
  const long od = out_dims[r - 3], oh = out_dims[r - 2], ow = out_dims[r - 1];
  const long volumes = static_cast<long>(Numel(in_dims)) / (d * h * w);
  // Window o covers the half-open range from floor(o * in / out) to ceil((o + 1) * in / out).
  // Going from 5 to 3 gives [0, 2), [1, 4) and [3, 5), which overlap; going from 2 to 3 gives [0,
  // 1), [0, 2) and [1, 2). With a non-zero input extent no window is empty, so callers may divide
  // by the tap count.
  auto start = [](long o, long in, long out) { return o * in / out; };
  auto end = [](long o, long in, long out) { return ((o + 1) * in + out - 1) / out; };
  long out = 0;
  for (long b = 0; b < volumes; ++b) {
    for (long zo = 0; zo < od; ++zo) {
      for (long yo = 0; yo < oh; ++yo) {
        for (long xo = 0; xo < ow; ++xo, ++out) {
          std::vector<long> taps;
          for (long z = start(zo, d, od); z < end(zo, d, od); ++z) {
            for (long y = start(yo, h, oh); y < end(yo, h, oh); ++y) {
              for (long x = start(xo, w, ow); x < end(xo, w, ow); ++x) {
                taps.push_back(((b * d + z) * h + y) * w + x);
              }
            }
          }
          visit(out, taps);
        }
      }
    }
  }
}

// The shapes keep their forward roles in both tests, while the types follow the direction of the
// pass: in the backward test out_dims with in_type describes the operand read, and in_dims with
// out_type the operand written.
struct AdaptiveCase {
  DataType in_type;  // the gradient's type in the backward pass
  DataType out_type;
  std::vector<long> in_dims;  // pooling input (grad_input)
  std::vector<long> out_dims;
};

// Disjoint, overlapping (5 to 3) and widening windows, one volume and several, integer means
// truncated through the input's type, a half input stored as float.
TEST_F(Pool3DTest, AdaptiveAvgPoolMatchesReference) {
  const std::vector<AdaptiveCase> cases = {
      {DataType::kFloat, DataType::kFloat, {2, 4, 4, 4}, {2, 2, 2, 2}},
      {DataType::kFloat, DataType::kFloat, {4, 4, 4}, {2, 2, 2}},
      {DataType::kFloat, DataType::kFloat, {1, 1, 5, 1, 1}, {1, 1, 3, 1, 1}},
      {DataType::kFloat, DataType::kFloat, {2, 3, 5, 7, 6}, {2, 3, 3, 4, 5}},
      {DataType::kHalf, DataType::kFloat, {2, 3, 6, 5}, {2, 2, 4, 3}},
      {DataType::kInt32, DataType::kFloat, {1, 1, 3, 4, 5}, {1, 1, 2, 3, 2}},
      {DataType::kDouble, DataType::kHalf, {1, 1, 2, 3, 3}, {1, 1, 3, 4, 5}},
      {DataType::kDouble, DataType::kDouble, {2, 3, 5, 7, 6}, {2, 3, 3, 4, 5}},
  };
  for (const AdaptiveCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_type << "->" << c.out_type << " " << Shape(c.in_dims)
                                      << " to " << Shape(c.out_dims));
    const std::vector<double> in = SampleValues(c.in_type, Numel(c.in_dims), 5, 0, 8);
    const bool integral = !TypeTraitsHelper::IsFloattingPoint(c.in_type);
    std::vector<double> want(Numel(c.out_dims));
    ForEachAdaptiveWindow(c.in_dims, c.out_dims, [&](long out, const std::vector<long>& taps) {
      // The mean passes through the input's type, which truncates integers; half is computed in
      // float where the device has no half arithmetic, double in double.
      const bool dbl = c.in_type == DataType::kDouble;
      double sum = 0;
      // Rounding after each addition imitates a float accumulator; only double input is summed at
      // full precision.
      for (long t : taps) sum = dbl ? sum + in[t] : static_cast<float>(sum + in[t]);
      double mean = sum / static_cast<double>(taps.size());
      if (!dbl) mean = static_cast<float>(mean);
      want[out] = CastTo(c.out_type, integral ? std::trunc(mean) : mean);
    });
    Buffer x = UploadAs(c.in_type, in);
    Buffer y = Scratch(c.out_type, want.size());
    queue().Submit<AdaptiveAvgPool3D>(TensorOption(Shape(c.in_dims), c.in_type), x,
                                      TensorOption(Shape(c.out_dims), c.out_type), y);
    const bool dbl = c.out_type == DataType::kDouble;
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, y, want.size()), want, dbl ? 0 : 4,
                 dbl ? 1e-13 : 1e-6);
  }
}

// Four-byte gradients scatter their shares atomically into a zeroed grad_input, other types
// gather them: overlapping windows add every share, and what was in the buffer is replaced.
TEST_F(Pool3DTest, AdaptiveAvgPoolBackwardMatchesReference) {
  const std::vector<AdaptiveCase> cases = {
      {DataType::kFloat, DataType::kFloat, {1, 1, 5, 1, 1}, {1, 1, 3, 1, 1}},
      {DataType::kFloat, DataType::kFloat, {2, 3, 5, 7, 6}, {2, 3, 3, 4, 5}},
      {DataType::kInt32, DataType::kInt32, {2, 5, 4, 7}, {2, 3, 3, 4}},
      {DataType::kHalf, DataType::kHalf, {1, 2, 5, 7, 6}, {1, 2, 3, 4, 5}},
      {DataType::kDouble, DataType::kDouble, {3, 5, 6, 4}, {3, 2, 4, 3}},
      {DataType::kFloat, DataType::kHalf, {1, 1, 2, 3, 3}, {1, 1, 3, 4, 5}},
  };
  for (const AdaptiveCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in_type << "->" << c.out_type << " " << Shape(c.in_dims)
                                      << " from " << Shape(c.out_dims));
    const std::vector<double> dy = SampleValues(c.in_type, Numel(c.out_dims), 9, 0, 30);
    const bool integral = !TypeTraitsHelper::IsFloattingPoint(c.in_type);
    std::vector<double> want(Numel(c.in_dims), 0.0);
    // Passing the shapes in forward order gives the windows of the original pooling, so each
    // gradient element is spread over exactly the taps that produced its output.
    ForEachAdaptiveWindow(c.in_dims, c.out_dims, [&](long out, const std::vector<long>& taps) {
      const double count = static_cast<double>(taps.size());
      // Shares are held in the output's type (half arithmetic is float on this device).
      const double share =
          CastTo(c.out_type == DataType::kHalf ? DataType::kFloat : c.out_type,
                 integral ? std::trunc(dy[out] / count) : static_cast<float>(dy[out] / count));
      // Every tap of a window gets the same share. From 5 to 3, element 1 lies in the first two
      // windows and so receives dy[0] / 2 + dy[1] / 3.
      for (long t : taps) want[t] += share;
    });
    for (double& v : want) v = CastTo(c.out_type, v);
    Buffer grad = UploadAs(c.in_type, dy);
    // One element more than the gradient (a view at the start of a larger storage): left alone.
    Buffer dx = UploadAs(c.out_type, std::vector<double>(want.size() + 1, 7));
    queue().Submit<AdaptiveAvgPool3DBackward>(TensorOption(Shape(c.out_dims), c.in_type), grad,
                                              TensorOption(Shape(c.in_dims), c.out_type), dx);
    // One tolerance serves all types here: the reference rounds floating shares to float even when
    // the output is double, so it is not accurate enough for the tighter double bound used in the
    // other tests.
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, dx, want.size()), want, 4, 1e-5);
    EXPECT_EQ(DownloadAs(c.out_type, dx, want.size() + 1).back(), 7) << "past the gradient";
  }
}

// Adaptive pooling takes no kernel or stride, so the refusals concern the shapes alone: volume
// counts, rank, empty input and the range of the window arithmetic. The last request is valid and
// checks the result for a gradient with no elements.
TEST_F(Pool3DTest, AdaptiveAvgPoolRefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer x = UploadAs(t, std::vector<double>(64, 1));
  Buffer y = Scratch(t, 64);
  Buffer none;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool3D>(TensorOption(Shape({1, 4, 4, 4}), t), x,
                                          TensorOption(Shape({2, 2, 2, 2}), t), y);
      },
      "differ in their volumes");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool3D>(TensorOption(Shape({4, 4}), t), x,
                                          TensorOption(Shape({2, 2}), t), y);
      },
      "needs at least 3 dimensions");
  // The input has depth 0 while the output asks for 8 windows, whose means would have no elements
  // to average.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool3D>(TensorOption(Shape({1, 0, 4, 4}), t), none,
                                          TensorOption(Shape({1, 2, 2, 2}), t), y);
      },
      "no elements to pool");
  // Window bounds of 65536 by 32769 leave 32-bit integers.
  Buffer wide = Scratch(t, 65536);
  // The product is 2,147,549,184, above the 32-bit maximum of 2,147,483,647; even the last
  // window's 32768 * 65536 exceeds it by one. The same buffer can be named for both operands
  // because the request is expected to be refused.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool3D>(TensorOption(Shape({1, 1, 65536}), t), wide,
                                          TensorOption(Shape({1, 1, 32768}), t), wide);
      },
      "exceed the 32-bit window arithmetic");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<AdaptiveAvgPool3DBackward>(TensorOption(Shape({2, 2, 2, 2}), t), y,
                                                  TensorOption(Shape({1, 4, 4, 4}), t), x);
      },
      "differ in their volumes");
  // A gradient without windows leaves a zeroed grad_input.
  queue().Submit<AdaptiveAvgPool3DBackward>(TensorOption(Shape({1, 0, 2, 2}), t), none,
                                            TensorOption(Shape({1, 4, 4, 4}), t), x);
  // The buffer was filled with ones at the start, so zeros here show that the kernel cleared it.
  EXPECT_EQ(DownloadAs(t, x, 64), std::vector<double>(64, 0));
}

}  // namespace
}  // namespace mira::testing
