/*
 * Checks max pooling and its index-driven backward pass on the device against a plain CPU
 * reference. For each table entry the tests work out the output extents, generate input, compute
 * the expected result on the host, submit the kernel and compare the downloaded buffers. The same
 * host-side pooling serves both directions: its values and indices are the forward expectation,
 * and its indices also steer the backward test. A last test checks that mismatched options, shapes
 * and types are refused with an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kernel_test_util.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"

namespace mira::testing {
namespace {

// In the two-element arrays, entry 0 is height and entry 1 is width. Padding instead holds a begin
// and end pair per axis, so axis a uses entries 2a and 2a + 1.
struct Window {
  std::array<uint32_t, 2> ksize;
  std::array<uint32_t, 2> stride;
  std::array<int32_t, 4> padding;  // top, bottom, left, right
  std::array<uint32_t, 2> dilation;
  // Not part of the options handed to the kernel; it only affects the output shape computed here,
  // so the kernel sees ceiling rounding through that shape alone.
  bool ceil;
};

// The framework's output extent: floor or ceiling rounding, the last window starting inside the
// image or its leading padding.
long OutExtent(long in, const Window& w, int axis) {
  const long pad = w.padding[2 * axis];
  // Distance covered by a dilated window: 3 taps with dilation 2 span (3 - 1) * 2 + 1 = 5
  // elements.
  const long span = (w.ksize[axis] - 1) * static_cast<long>(w.dilation[axis]) + 1;
  const long room = in + pad + w.padding[2 * axis + 1] - span;
  // Windows that fit after the first, plus that first one. For extent 7, window 2, stride 2 and no
  // padding, room is 5: floor gives 5 / 2 + 1 = 3, ceiling gives 6 / 2 + 1 = 4. The window must
  // fit the padded extent, because division truncates toward zero and a negative room would not
  // round down.
  long out = (w.ceil ? (room + w.stride[axis] - 1) / w.stride[axis] : room / w.stride[axis]) + 1;
  // Ceiling can add a window that starts past the image and would hold no element. With extent 3,
  // window 1 and stride 3, room is 2 and ceiling gives 2 windows; the second starts at 3, so one
  // remains.
  if (w.ceil && (out - 1) * static_cast<long>(w.stride[axis]) >= in + pad) --out;
  return out;
}

// Distinct values (no ties) unless `constant`, which makes every window a tie.
std::vector<double> PoolValues(DataType type, size_t count, bool constant) {
  std::vector<double> values(count);
  const double fraction = TypeTraitsHelper::IsFloattingPoint(type) ? 0.25 : 0;
  for (size_t i = 0; i < count; ++i) {
    // 37 and 101 share no factor, so values repeat only every 101 elements, farther apart than any
    // two taps of one window in these tables. The subtraction and fraction belong to the second
    // branch only: a constant input is plain 3, while the others start -50, -13, 24 before the
    // fraction is added.
    values[i] = CastTo(type, constant ? 3 : static_cast<double>((i * 37) % 101) - 50 + fraction);
  }
  return values;
}

// Parallel arrays with one entry per output element, ordered by plane, row, column. Indices are
// kept as doubles to match the vectors that the upload and compare helpers take.
struct Pooled {
  std::vector<double> values;
  std::vector<double> indices;
};

// Max of every window over the taps inside the plane, as the framework's kernel takes it: from
// -inf at the first tap, a later tap takes over when greater or NaN.
Pooled Reference(const std::vector<double>& in, long planes, long h, long w, long oh, long ow,
                 const Window& win) {
  Pooled out;
  for (long p = 0; p < planes; ++p) {
    for (long yo = 0; yo < oh; ++yo) {
      for (long xo = 0; xo < ow; ++xo) {
        double m = -std::numeric_limits<double>::infinity();
        // Stays -1 only if no tap of the window lies inside the plane.
        long at = -1;
        for (long yk = 0; yk < static_cast<long>(win.ksize[0]); ++yk) {
          // Input row of this tap. It is negative in the leading padding and can reach h or more
          // at the far edge; such taps are skipped rather than read as zeros, so padding never
          // wins over negative values.
          const long y = yo * win.stride[0] - win.padding[0] + yk * win.dilation[0];
          for (long xk = 0; xk < static_cast<long>(win.ksize[1]); ++xk) {
            const long x = xo * win.stride[1] - win.padding[2] + xk * win.dilation[1];
            if (y < 0 || y >= h || x < 0 || x >= w) continue;
            const double v = in[(p * h + y) * w + x];
            // Claims the first valid tap before comparing. Without this, a window holding nothing
            // but -inf would keep index -1, since -inf is not greater than the starting value.
            if (at < 0) at = y * w + x;
            // The strict comparison keeps the first of equal values in row-major order. Once m is
            // NaN no ordinary value compares greater, so only a later NaN can replace it and the
            // last NaN gives the index.
            if (v > m || std::isnan(v)) {
              m = v;
              at = y * w + x;
            }
          }
        }
        out.values.push_back(m);
        // The index counts within its own plane, y * w + x, and restarts at 0 for each plane.
        out.indices.push_back(static_cast<double>(at));
      }
    }
  }
  return out;
}

struct Case {
  DataType type;
  std::vector<long> dims;
  Window window;
  bool constant;
};

// The 2 × 2 function (stride 2 and 1), ceiling rounding over odd extents (whose last windows
// leave the plane), padding, dilation, asymmetric windows, ties, 3-D and 4-D inputs.
const std::vector<Case> kCases = {
    {DataType::kFloat, {2, 3, 6, 8}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}, false}, false},
    {DataType::kHalf, {3, 5, 5}, {{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}, false}, false},
    {DataType::kFloat, {1, 2, 7, 5}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}, true}, false},
    {DataType::kFloat, {2, 2, 7, 9}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}, true}, false},
    {DataType::kHalf, {1, 3, 8, 7}, {{3, 2}, {1, 2}, {1, 1, 0, 0}, {2, 1}, false}, false},
    {DataType::kInt32, {2, 1, 6, 6}, {{2, 2}, {1, 1}, {0, 0, 0, 0}, {2, 2}, false}, false},
    {DataType::kDouble, {1, 2, 5, 6}, {{3, 3}, {1, 2}, {1, 1, 1, 1}, {1, 1}, true}, false},
    {DataType::kUInt8, {2, 4, 4}, {{2, 3}, {2, 1}, {0, 0, 1, 1}, {1, 1}, false}, false},
    {DataType::kInt64, {1, 2, 5, 5}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}, true}, false},
    {DataType::kFloat, {1, 1, 4, 4}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}, false}, true},
    {DataType::kFloat, {1, 1, 4, 4}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, false}, true},
};

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class MaxPoolTest : public KernelTest {};

TEST_F(MaxPoolTest, ValuesAndIndicesMatchReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims));
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    const long oh = OutExtent(h, c.window, 0), ow = OutExtent(w, c.window, 1);
    std::vector<long> out_dims = c.dims;
    out_dims[out_dims.size() - 2] = oh;
    out_dims.back() = ow;
    // Folds all leading dimensions together, so 3-D and 4-D inputs share one path: {2, 3, 6, 8}
    // becomes 6 planes of 6 x 8.
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    const std::vector<double> in = PoolValues(c.type, Numel(c.dims), c.constant);
    const Pooled want = Reference(in, planes, h, w, oh, ow, c.window);
    const Window& win = c.window;
    const MaxPool2DOption option(win.ksize, win.stride, win.padding, win.dilation);
    Buffer x = UploadAs(c.type, in);
    Buffer values = Scratch(c.type, Numel(out_dims));
    Buffer indices = Scratch(DataType::kInt64, Numel(out_dims));
    Buffer values_only = Scratch(c.type, Numel(out_dims));
    const TensorOption out_option(Shape(out_dims), c.type);
    queue().Submit<MaxPool2D>(option, TensorOption(Shape(c.dims), c.type), x, out_option, values,
                              TensorOption(Shape(out_dims), DataType::kInt64), indices);
    // The same pooling without an indices output must yield the same values, so both forms are
    // held to one expectation.
    queue().Submit<MaxPool2D>(option, TensorOption(Shape(c.dims), c.type), x, out_option,
                              values_only);
    // Max pooling selects an input element and does no arithmetic, so the values are expected with
    // zero tolerance.
    ExpectNearAs(c.type, DownloadAs(c.type, values, want.values.size()), want.values, 0);
    ExpectNearAs(c.type, DownloadAs(c.type, values_only, want.values.size()), want.values, 0);
    ExpectNearAs(DataType::kInt64, DownloadAs(DataType::kInt64, indices, want.indices.size()),
                 want.indices, 0);
  }
}

TEST_F(MaxPoolTest, NaNAndInfinitiesAsTheFrameworkTakesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2 x 2 windows (the 2 x 2 function) and 3 x 3 padded ones (the generic function).
  const Window windows[] = {{{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}, false},
                            {{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, false}};
  std::vector<double> special(16);
  for (size_t i = 0; i < special.size(); ++i) special[i] = static_cast<double>(i % 5);
  special[1] = nan;
  special[10] = nan;
  special[11] = nan;
  // The 4 x 4 input now has rows 0 NaN 2 3, -inf -inf 1 2, -inf -inf NaN NaN and 2 3 4 0. With 2 x
  // 2 windows the expected indices are 1, 3, 13 and 11: the last window holds NaN at both 10 and
  // 11 and reports the later one.
  for (size_t i : {4, 5, 8, 9}) special[i] = -inf;
  for (const Window& win : windows) {
    const long oh = OutExtent(4, win, 0), ow = OutExtent(4, win, 1);
    const Pooled want = Reference(special, 1, 4, 4, oh, ow, win);
    for (DataType type : {DataType::kFloat, DataType::kHalf}) {
      SCOPED_TRACE(::testing::Message() << type << " kernel " << win.ksize[0]);
      Buffer x = UploadAs(type, special);
      Buffer values = Scratch(type, want.values.size());
      Buffer indices = Scratch(DataType::kInt64, want.values.size());
      queue().Submit<MaxPool2D>(MaxPool2DOption(win.ksize, win.stride, win.padding, win.dilation),
                                TensorOption(Shape({1, 4, 4}), type), x,
                                TensorOption(Shape({1, oh, ow}), type), values,
                                TensorOption(Shape({1, oh, ow}), DataType::kInt64), indices);
      ExpectNearAs(type, DownloadAs(type, values, want.values.size()), want.values, 0);
      EXPECT_EQ(DownloadAs(DataType::kInt64, indices, want.indices.size()), want.indices);
    }
  }
}

// Every input element receives the sum of the gradients of the windows that chose it:
// overlapping windows add up, elements no window chose receive 0 (overwriting what was there).
TEST_F(MaxPoolTest, BackwardSumsGradientsOfChosenElements) {
  struct GradCase {
    DataType type;
    DataType index_type;
    std::vector<long> dims;
    Window window;
  };
  const std::vector<GradCase> cases = {
      {DataType::kFloat, DataType::kInt64, {2, 2, 6, 7}, {{3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}}},
      {DataType::kHalf, DataType::kInt32, {1, 3, 7, 7}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}}},
      {DataType::kFloat, DataType::kInt32, {2, 5, 6}, {{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}}},
      {DataType::kDouble, DataType::kInt64, {1, 1, 6, 8}, {{2, 2}, {1, 1}, {0, 0, 1, 1}, {2, 2}}},
      {DataType::kFloat, DataType::kInt64, {1, 2, 7, 5}, {{3, 2}, {2, 1}, {1, 1, 0, 0}, {1, 2}}},
  };
  for (const GradCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.dims));
    const long h = c.dims[c.dims.size() - 2], w = c.dims.back();
    Window win = c.window;
    // The table leaves this field out, which aggregate initialization already makes false; all
    // backward cases round down.
    win.ceil = false;
    const long oh = OutExtent(h, win, 0), ow = OutExtent(w, win, 1);
    std::vector<long> out_dims = c.dims;
    out_dims[out_dims.size() - 2] = oh;
    out_dims.back() = ow;
    const long planes = static_cast<long>(Numel(c.dims)) / (h * w);
    // Only the indices are used from here, so the input is generated as float whatever the
    // gradient type of the case.
    const Pooled pooled =
        Reference(PoolValues(DataType::kFloat, Numel(c.dims), false), planes, h, w, oh, ow, win);
    std::vector<double> dy(Numel(out_dims));
    // Cycles through -1.25 to 1.75 in steps of 0.5 and never hits 0, so each window adds a visible
    // contribution.
    for (size_t i = 0; i < dy.size(); ++i) dy[i] = CastTo(c.type, 0.5 * (i % 7) - 1.25);
    std::vector<double> want(Numel(c.dims), 0.0);
    for (size_t i = 0; i < dy.size(); ++i) {
      const long p = static_cast<long>(i) / (oh * ow);
      // Indices are local to a plane, so the plane offset is added back. For the 2 x 5 x 6 case
      // the output is 2 x 3 per plane, so gradient 7 belongs to plane 1 and lands at 30 plus its
      // index.
      want[p * h * w + static_cast<long>(pooled.indices[i])] += dy[i];
    }
    for (double& v : want) v = CastTo(c.type, static_cast<float>(v));
    Buffer grad = UploadAs(c.type, dy);
    Buffer indices = UploadAs(c.index_type, pooled.indices);
    Buffer dx = Scratch(c.type, Numel(c.dims));
    MaxPool2DWithIndicesBackwardOption option;
    option.ksize_ = win.ksize;
    option.stride_ = win.stride;
    option.padding_ = win.padding;
    option.dilation_ = win.dilation;
    queue().Submit<MaxPool2DWithIndicesBackward>(option, TensorOption(Shape(out_dims), c.type),
                                                 grad, TensorOption(Shape(out_dims), c.index_type),
                                                 indices, TensorOption(Shape(c.dims), c.type), dx);
    // Unlike the forward pass, this one adds numbers up, so a small tolerance is allowed.
    ExpectNearAs(c.type, DownloadAs(c.type, dx, want.size()), want, 1);
  }
}

TEST_F(MaxPoolTest, RefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  // All buffers hold 64 elements, more than any shape below needs, so buffer size is not what
  // makes a call fail. Each call breaks a single rule.
  Buffer x = UploadAs(t, std::vector<double>(64, 1));
  Buffer y = Scratch(t, 64);
  Buffer i = Scratch(DataType::kInt64, 64);
  const MaxPool2DOption good({2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1});
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<MaxPool2D>(MaxPool2DOption({2, 2}, {0, 2}, {0, 0, 0, 0}, {1, 1}),
                                  TensorOption(Shape({1, 4, 4}), t), x,
                                  TensorOption(Shape({1, 2, 2}), t), y);
      },
      "stride must be at least 1");
  ExpectRuntimeErrorWith(
      [&] {
        // The 2 x 2 output extent is right for this window; only the leading dimension, 2 against
        // 1, is wrong.
        queue().Submit<MaxPool2D>(good, TensorOption(Shape({1, 4, 4}), t), x,
                                  TensorOption(Shape({2, 2, 2}), t), y);
      },
      "differ in their planes");
  ExpectRuntimeErrorWith(
      [&] {
        // The values shape fits, but the indices are declared 2 x 3 where the values are 2 x 2.
        queue().Submit<MaxPool2D>(good, TensorOption(Shape({1, 4, 4}), t), x,
                                  TensorOption(Shape({1, 2, 2}), t), y,
                                  TensorOption(Shape({1, 2, 3}), DataType::kInt64), i);
      },
      "expected");
  ExpectRuntimeErrorWith(
      [&] {
        MaxPool2DWithIndicesBackwardOption option;
        option.ksize_ = {2, 2};
        option.stride_ = {2, 2};
        option.dilation_ = {1, 1};
        queue().Submit<MaxPool2DWithIndicesBackward>(
            option, TensorOption(Shape({1, 2, 2}), t), y,
            TensorOption(Shape({1, 2, 2}), DataType::kFloat), i, TensorOption(Shape({1, 4, 4}), t),
            x);
      },
      "indices must be integers");
}

}  // namespace
}  // namespace mira::testing
