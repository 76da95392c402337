#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "data_movement_test_util.h"
#include "mira/kernel/nn/pooling.h"

namespace mira::testing {
namespace {

struct Window {
  std::array<uint32_t, 2> ksize;
  std::array<uint32_t, 2> stride;
  std::array<int32_t, 4> padding;  // top, bottom, left, right
  std::array<uint32_t, 2> dilation;
};

long Positions(long extent, const Window& w, int axis) {
  return (extent + w.padding[2 * axis] + w.padding[2 * axis + 1] -
          ((w.ksize[axis] - 1) * w.dilation[axis] + 1)) /
             w.stride[axis] +
         1;
}

// The input pixel (y, x) that column entry (window row/col yc, xc; tap yk, xk) reads.
std::array<long, 2> Tap(const Window& w, long yc, long xc, long yk, long xk) {
  return {yc * w.stride[0] - w.padding[0] + yk * w.dilation[0],
          xc * w.stride[1] - w.padding[2] + xk * w.dilation[1]};
}

struct Case {
  DataType type;
  std::vector<long> image;  // N, C, H, W
  Window window;
};

// 1 × 1 copies, plain and padded, strided, dilated and asymmetric windows, single and multiple
// batches, over floating and integer types; the padding is written with the option's value.
const std::vector<Case> kCases = {
    {DataType::kFloat, {2, 3, 4, 5}, {{1, 1}, {1, 1}, {0, 0, 0, 0}, {1, 1}}},
    {DataType::kHalf, {1, 2, 3, 3}, {{1, 1}, {1, 1}, {1, 0, 0, 1}, {1, 1}}},
    {DataType::kFloat, {1, 2, 7, 6}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {2, 2}}},
    {DataType::kHalf, {2, 2, 5, 5}, {{3, 2}, {1, 2}, {0, 0, 0, 0}, {1, 1}}},
    {DataType::kInt32, {3, 1, 4, 6}, {{2, 3}, {2, 1}, {2, 0, 1, 3}, {1, 2}}},
    {DataType::kDouble, {1, 3, 5, 4}, {{2, 2}, {3, 3}, {1, 1, 1, 1}, {1, 1}}},
    {DataType::kUInt8, {2, 1, 3, 4}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}}},
    // Rows of whole vectors and remainders: "same" padding (rows copied as one run), strides 2
    // and 3, and padding wider than the window reaches (whole rows and columns of it).
    {DataType::kFloat, {2, 3, 9, 37}, {{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}}},
    {DataType::kHalf, {2, 2, 10, 19}, {{5, 3}, {1, 1}, {2, 2, 1, 1}, {1, 1}}},
    {DataType::kInt64, {1, 2, 12, 45}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}}},
    {DataType::kInt16, {1, 2, 11, 40}, {{5, 3}, {1, 3}, {4, 4, 1, 0}, {2, 1}}},
    {DataType::kUInt8, {1, 2, 2, 3}, {{3, 3}, {1, 1}, {4, 5, 5, 4}, {1, 1}}},
};

// The columns' extents for images `image` in either layout: [N, C·kh·kw, L], or with the images
// side by side [C·kh·kw, N, L].
std::vector<long> ColumnsShape(const std::vector<long>& image, long taps, long blocks,
                               bool side_by_side) {
  if (side_by_side) return {image[1] * taps, image[0], blocks};
  return {image[0], image[1] * taps, blocks};
}

// The flat index of column entry (image n, column row, block) in either layout.
long ColumnsIndex(const std::vector<long>& shape, long n, long row, long block,
                  bool side_by_side) {
  return side_by_side ? FlatIndex(shape, {row, n, block}) : FlatIndex(shape, {n, row, block});
}

class Im2colTest : public KernelTest {};

// Every case in both layouts of the columns.
TEST_F(Im2colTest, UnfoldsWindowsIntoColumns) {
  const float fill = 3;
  for (const bool side_by_side : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.type << " " << Shape(c.image)
                                        << (side_by_side ? " side by side" : ""));
      const Window& w = c.window;
      const long n = c.image[0], ch = c.image[1], h = c.image[2], wd = c.image[3];
      const long oh = Positions(h, w, 0), ow = Positions(wd, w, 1);
      const long kk = w.ksize[0] * w.ksize[1];
      const std::vector<long> cols = {n, ch * kk, oh * ow};
      const std::vector<long> stored = ColumnsShape(c.image, kk, oh * ow, side_by_side);
      const std::vector<double> in = MovementValues(c.type, Numel(c.image));
      Buffer x = UploadAs(c.type, in);
      Buffer y = Scratch(c.type, Numel(cols));
      Im2colOption option(w.ksize, w.stride, w.padding, fill, w.dilation);
      option.images_side_by_side_ = side_by_side;
      queue().Submit<Im2col>(option, TensorOption(Shape(c.image), c.type), x,
                             TensorOption(Shape(stored), c.type), y);
      std::vector<double> want(Numel(cols));
      for (size_t i = 0; i < want.size(); ++i) {
        const std::vector<long> at = Coordinates(cols, i);
        const long plane = at[1] / kk, yk = at[1] % kk / w.ksize[1], xk = at[1] % w.ksize[1];
        const std::array<long, 2> p = Tap(w, at[2] / ow, at[2] % ow, yk, xk);
        const bool inside = p[0] >= 0 && p[0] < h && p[1] >= 0 && p[1] < wd;
        want[ColumnsIndex(stored, at[0], at[1], at[2], side_by_side)] =
            inside ? in[FlatIndex(c.image, {at[0], plane, p[0], p[1]})] : CastTo(c.type, fill);
      }
      ExpectNearAs(c.type, DownloadAs(c.type, y, want.size()), want, 0);
    }
  }
}

// Columns fold back by summing every tap that lands on a pixel: overlapping windows, strides
// wider than the window (pixels no window covers become 0), an integer input summed into a
// float image, and negative bottom or right padding (an image reaching past the last window, as
// a transposed convolution's output padding makes it).
TEST_F(Im2colTest, Col2imSumsOverlappingTaps) {
  struct FoldCase {
    DataType in_type;
    DataType out_type;
    std::vector<long> image;
    Window window;
  };
  const std::vector<FoldCase> cases = {
      {DataType::kFloat, DataType::kFloat, {1, 1, 3, 3}, {{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}},
      {DataType::kFloat, DataType::kFloat, {2, 3, 4, 5}, {{1, 1}, {1, 1}, {0, 0, 0, 0}, {1, 1}}},
      {DataType::kHalf, DataType::kHalf, {2, 2, 6, 7}, {{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}}},
      {DataType::kFloat, DataType::kFloat, {1, 2, 6, 6}, {{2, 3}, {1, 1}, {0, 1, 2, 0}, {2, 2}}},
      {DataType::kInt32, DataType::kFloat, {2, 1, 7, 7}, {{2, 2}, {3, 3}, {0, 0, 0, 0}, {1, 1}}},
      {DataType::kDouble, DataType::kDouble, {1, 2, 5, 4}, {{3, 2}, {2, 1}, {2, 1, 0, 1}, {1, 2}}},
      {DataType::kFloat, DataType::kFloat, {1, 2, 7, 7}, {{3, 3}, {1, 1}, {0, -1, 0, -1}, {2, 2}}},
      {DataType::kHalf, DataType::kHalf, {2, 3, 6, 5}, {{2, 3}, {2, 1}, {1, -1, 2, 0}, {3, 2}}},
      {DataType::kDouble, DataType::kDouble, {1, 1, 8, 6}, {{2, 2}, {2, 1}, {0, -2, 1, -1}, {3, 1}}},
  };
  for (const bool side_by_side : {false, true}) {
    for (const FoldCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.in_type << " " << Shape(c.image)
                                        << (side_by_side ? " side by side" : ""));
      const Window& w = c.window;
      const long h = c.image[2], wd = c.image[3];
      const long oh = Positions(h, w, 0), ow = Positions(wd, w, 1);
      const long kk = w.ksize[0] * w.ksize[1];
      const std::vector<long> cols = {c.image[0], c.image[1] * kk, oh * ow};
      const std::vector<long> stored = ColumnsShape(c.image, kk, oh * ow, side_by_side);
      const std::vector<double> in = MovementValues(c.in_type, Numel(cols));
      Buffer x = UploadAs(c.in_type, in);
      Buffer y = Scratch(c.out_type, Numel(c.image));
      Col2imOption option(w.ksize, w.stride, w.padding, w.dilation);
      option.images_side_by_side_ = side_by_side;
      queue().Submit<Col2im>(option, TensorOption(Shape(stored), c.in_type), x,
                             TensorOption(Shape(c.image), c.out_type), y);
      std::vector<double> want(Numel(c.image), 0.0);
      for (size_t i = 0; i < in.size(); ++i) {
        const std::vector<long> at = Coordinates(cols, i);
        const long plane = at[1] / kk, yk = at[1] % kk / w.ksize[1], xk = at[1] % w.ksize[1];
        const std::array<long, 2> p = Tap(w, at[2] / ow, at[2] % ow, yk, xk);
        if (p[0] < 0 || p[0] >= h || p[1] < 0 || p[1] >= wd) continue;
        want[FlatIndex(c.image, {at[0], plane, p[0], p[1]})] +=
            in[ColumnsIndex(stored, at[0], at[1], at[2], side_by_side)];
      }
      for (double& v : want) v = CastTo(c.out_type, static_cast<float>(v));
      ExpectNearAs(c.out_type, DownloadAs(c.out_type, y, want.size()), want, 1);
    }
  }
}

// Double columns whose sums float would round: 1 + k * 2^-40 keeps its low bits only in double,
// so every folded pixel must equal the exact double sum of its taps.
TEST_F(Im2colTest, Col2imSumsDoubleInDouble) {
  const Window w = {{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  const std::vector<long> image = {1, 2, 4, 5};
  const long h = image[2], wd = image[3];
  const long oh = Positions(h, w, 0), ow = Positions(wd, w, 1);
  const long kk = w.ksize[0] * w.ksize[1];
  const std::vector<long> cols = {image[0], image[1] * kk, oh * ow};
  std::vector<double> in(Numel(cols));
  for (size_t i = 0; i < in.size(); ++i) in[i] = 1.0 + static_cast<double>(i + 1) * 0x1p-40;
  Buffer x = UploadAs(DataType::kDouble, in);
  Buffer y = Scratch(DataType::kDouble, Numel(image));
  queue().Submit<Col2im>(Col2imOption(w.ksize, w.stride, w.padding, w.dilation),
                         TensorOption(Shape(cols), DataType::kDouble), x,
                         TensorOption(Shape(image), DataType::kDouble), y);
  std::vector<double> want(Numel(image), 0.0);
  for (size_t i = 0; i < in.size(); ++i) {
    const std::vector<long> at = Coordinates(cols, i);
    const long plane = at[1] / kk, yk = at[1] % kk / w.ksize[1], xk = at[1] % w.ksize[1];
    const std::array<long, 2> p = Tap(w, at[2] / ow, at[2] % ow, yk, xk);
    if (p[0] < 0 || p[0] >= h || p[1] < 0 || p[1] >= wd) continue;
    want[FlatIndex(image, {at[0], plane, p[0], p[1]})] += in[i];
  }
  const std::vector<double> got = DownloadAs(DataType::kDouble, y, want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "at " << i;
}

// Requests whose windows or shapes do not fit would read or write outside the operands.
TEST_F(Im2colTest, RefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer x = UploadAs(t, std::vector<double>(64, 1));
  Buffer y = Scratch(t, 64);
  auto im2col = [&](Window w, std::vector<long> cols) {
    return [&, w, cols] {
      queue().Submit<Im2col>(Im2colOption(w.ksize, w.stride, w.padding, 0, w.dilation),
                             TensorOption(Shape({1, 2, 3, 3}), t), x, TensorOption(Shape(cols), t),
                             y);
    };
  };
  ExpectRuntimeErrorWith(im2col({{4, 4}, {1, 1}, {0, 0, 0, 0}, {1, 1}}, {1, 32, 1}), "exceeds");
  ExpectRuntimeErrorWith(im2col({{2, 2}, {1, 1}, {0, 0, 0, 0}, {3, 3}}, {1, 8, 1}), "exceeds");
  ExpectRuntimeErrorWith(im2col({{2, 2}, {0, 1}, {0, 0, 0, 0}, {1, 1}}, {1, 8, 4}),
                         "stride must be at least 1");
  ExpectRuntimeErrorWith(im2col({{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}, {1, 8, 5}), "expected");
  auto col2im = [&](Window w, std::vector<long> cols) {
    return [&, w, cols] {
      queue().Submit<Col2im>(Col2imOption(w.ksize, w.stride, w.padding, w.dilation),
                             TensorOption(Shape(cols), t), x, TensorOption(Shape({1, 2, 3, 3}), t),
                             y);
    };
  };
  // Fewer columns than window positions would read past the columns.
  ExpectRuntimeErrorWith(col2im({{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}, {1, 8, 2}), "expected");
  // Columns side by side are [C·kh·kw, N, L]: those of the other layout are refused.
  Im2colOption unfold({2, 2}, {1, 1}, {0, 0, 0, 0}, 0, {1, 1});
  unfold.images_side_by_side_ = true;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<Im2col>(unfold, TensorOption(Shape({2, 1, 3, 3}), t), x,
                               TensorOption(Shape({2, 4, 4}), t), y);
      },
      "expected");
  Col2imOption fold({2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1});
  fold.images_side_by_side_ = true;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<Col2im>(fold, TensorOption(Shape({2, 4, 4}), t), x,
                               TensorOption(Shape({2, 1, 3, 3}), t), y);
      },
      "expected");
  ExpectRuntimeErrorWith(col2im({{2, 2}, {1, 1}, {0, 0, 0, 0}, {0, 1}}, {1, 8, 4}),
                         "dilation must be at least 1");
  ExpectRuntimeErrorWith(col2im({{1, 1}, {1, 1}, {-1, 0, 0, 0}, {1, 1}}, {1, 2, 9}), "negative");
  ExpectRuntimeErrorWith(col2im({{1, 1}, {1, 1}, {0, 0, -1, 0}, {1, 1}}, {1, 2, 9}), "negative");
  // A negative bottom padding may not shrink the image below one window.
  ExpectRuntimeErrorWith(col2im({{2, 2}, {1, 1}, {0, -2, 0, 0}, {1, 1}}, {1, 8, 2}), "exceeds");
}

// An empty batch completes without device work.
TEST_F(Im2colTest, EmptyBatchIsANoOp) {
  const DataType t = DataType::kFloat;
  Buffer none;
  const Window w = {{2, 2}, {1, 1}, {1, 1, 1, 1}, {1, 1}};
  queue().Submit<Im2col>(Im2colOption(w.ksize, w.stride, w.padding, 0, w.dilation),
                         TensorOption(Shape({0, 2, 3, 3}), t), none,
                         TensorOption(Shape({0, 8, 16}), t), none);
  queue().Submit<Col2im>(Col2imOption(w.ksize, w.stride, w.padding, w.dilation),
                         TensorOption(Shape({0, 8, 16}), t), none,
                         TensorOption(Shape({0, 2, 3, 3}), t), none);
  queue().Wait();
}

}  // namespace
}  // namespace mira::testing
