/*
 * Checks the Resize and UpsampleNearest2dBackward kernels against slow reference loops on the
 * host. A matching test builds input, computes the wanted values, uploads the input, submits the
 * kernel and compares the download, so the option given to the kernel and the arguments given to
 * the reference must describe the same operation. The forward reference turns an output coordinate
 * into a source coordinate through Step and SourcePoint, then copies or interpolates. The backward
 * one sums the gradient elements in the ranges Block returns. The remaining tests submit options
 * or shapes that do not fit and expect an exception.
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

class ResizeTest : public KernelTest {};

using Mode = ResizeOption::Mode;
using Transform = ResizeOption::CoordinateTransformMode;

// The input step per output step of one axis: from the extents (corners aligned when asked),
// or the reciprocal of the given scale.
float Step(long in, long out, Transform t, const std::vector<float>& scales, size_t entry) {
  // Aligned corners put the outermost output pixels on the outermost input pixels, so the step
  // counts intervals: 3 -> 5 gives (3 - 1) / (5 - 1) = 0.5. With one output pixel that denominator
  // would be 0, so e stays 0; the step no longer matters then, because SourcePoint multiplies it
  // by o = 0.
  const float e = t == ResizeOption::kAlignCorners && out >= 2 ? 1.0f : 0.0f;
  float step = (static_cast<float>(in) - e) / (static_cast<float>(out) - e);
  // Step 1 makes SourcePoint return 0.5 * 1 - 0.5 = 0, so a lone output pixel reads input pixel 0.
  // For 4 -> 1 the plain half-pixel step of 4 would read position 1.5 instead.
  if (t == ResizeOption::kPytorchHalfPixel && out == 1) step = 1.0f;
  // This comes last so that given scales win over the extents, except with aligned corners. The
  // two can differ: 5 -> 7 with scale 1.5 steps by 1 / 1.5 = 0.667, not by 5 / 7 = 0.714.
  if (t != ResizeOption::kAlignCorners && !scales.empty()) step = 1.0f / scales[entry];
  return step;
}

float SourcePoint(long o, float step, Transform t) {
  const bool half = t == ResizeOption::kHalfPixel || t == ResizeOption::kPytorchHalfPixel;
  return half ? (static_cast<float>(o) + 0.5f) * step - 0.5f : static_cast<float>(o) * step;
}

// Cubic convolution weight of a tap at distance d.
double Cubic(double d, double a) {
  // For a = -0.75 and a point halfway between pixels, the taps at distances 1.5, 0.5, 0.5 and 1.5
  // weigh -0.09375, 0.59375, 0.59375 and -0.09375, which sum to 1. Both polynomials reach 0 at
  // distance 1, so the branches join there.
  d = std::fabs(d);
  if (d <= 1) return (a + 2) * d * d * d - (a + 3) * d * d + 1;
  if (d < 2) return a * d * d * d - 5 * a * d * d + 8 * a * d - 4 * a;
  return 0;
}

// One forward resize. Both shapes have the same rank and the same two leading extents; the axes
// after those are resized. scales is empty or holds one entry per resized axis, outermost first.
struct ResizeCase {
  DataType type;
  Mode mode;
  Transform transform;
  std::vector<long> in_dims;
  std::vector<long> out_dims;
  std::vector<float> scales;
  float cubic = -0.75f;
};

// The resized tensor as (planes, depth, height, width), every missing axis of extent 1.
std::vector<double> ResizeReference(const ResizeCase& c, const std::vector<double>& in) {
  const size_t rank = c.in_dims.size(), resized = rank - 2;
  std::array<long, 3> ie = {1, 1, 1}, oe = {1, 1, 1};  // depth, height, width
  std::array<float, 3> step = {1, 1, 1};
  for (size_t k = 0; k < resized; ++k) {
    // Resized axes are aligned to the right of (depth, height, width): a rank 3 shape fills only
    // slot 2, rank 4 fills slots 1 and 2, rank 5 fills all three. Unfilled slots keep extent 1 and
    // step 1, so their loops run once at coordinate 0.
    const size_t axis = 3 - resized + k;
    ie[axis] = c.in_dims[rank - resized + k];
    oe[axis] = c.out_dims[rank - resized + k];
    step[axis] = Step(ie[axis], oe[axis], c.transform, c.scales, k);
  }
  // Batches and channels are folded into one running plane number, which works for input and
  // output alike because their leading extents agree. {2, 3, 6, 8} gives 288 / (1 * 6 * 8) = 6
  // planes.
  const long planes = static_cast<long>(Numel(c.out_dims)) / (oe[0] * oe[1] * oe[2]);
  auto at = [&](long p, long z, long y, long x) {
    return in[((p * ie[0] + z) * ie[1] + y) * ie[2] + x];
  };
  auto clampi = [](long v, long n) { return std::clamp(v, 0L, n - 1); };
  std::vector<double> out;
  for (long p = 0; p < planes; ++p) {
    for (long z = 0; z < oe[0]; ++z) {
      for (long y = 0; y < oe[1]; ++y) {
        for (long x = 0; x < oe[2]; ++x) {
          if (c.mode == ResizeOption::kNearest) {
            // The cast drops the fraction, so 9 -> 4 with step 2.25 reads pixels 0, 2, 4 and 6.
            // The minimum keeps a step taken from a rounded scale from reading past the last
            // pixel.
            auto near = [](long o, float s, long n) {
              return std::min(static_cast<long>(static_cast<float>(o) * s), n - 1);
            };
            out.push_back(at(p, near(z, step[0], ie[0]), near(y, step[1], ie[1]),
                             near(x, step[2], ie[2])));
            continue;
          }
          const float px = SourcePoint(x, step[2], c.transform);
          const float py = SourcePoint(y, step[1], c.transform);
          // std::floor is needed before the cast because a cast alone rounds toward zero: -0.214
          // has to give base -1 with fraction 0.786, not base 0 with a negative fraction.
          const long bx = static_cast<long>(std::floor(px)), by = static_cast<long>(std::floor(py));
          const double fx = px - std::floor(px), fy = py - std::floor(py);
          double sum = 0;
          if (c.mode == ResizeOption::kBilinear) {
            for (long dy = 0; dy < 2; ++dy) {
              for (long dx = 0; dx < 2; ++dx) {
                // Taps outside the image repeat the border pixel, so base -1 reads pixel 0 for
                // both taps of that axis. Depth is fixed at 0, as interpolation is only used with
                // two resized axes; RefusesWhatDoesNotFit covers the other ranks.
                sum += at(p, 0, clampi(by + dy, ie[1]), clampi(bx + dx, ie[2])) *
                       (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
              }
            }
          } else {
            // Four taps per axis surround the point, from one before the base to two after it. A
            // fraction of 0.25 gives distances 1.25, 0.25, 0.75 and 1.75, the signs being dropped
            // inside Cubic.
            for (long dy = -1; dy < 3; ++dy) {
              for (long dx = -1; dx < 3; ++dx) {
                sum += at(p, 0, clampi(by + dy, ie[1]), clampi(bx + dx, ie[2])) *
                       Cubic(fx - dx, c.cubic) * Cubic(fy - dy, c.cubic);
              }
            }
          }
          // The conversion to the element type happens once, on the finished sum, so integer cases
          // do not lose a fraction at each tap.
          out.push_back(CastTo(c.type, sum));
        }
      }
    }
  }
  return out;
}

// Nearest upscaling and downscaling in 1-D, 2-D and 3-D (several batches, and one batch whose
// planes change size), from extents and from scales; bilinear and bicubic under every coordinate
// mode, border clamping, an output extent of 1, half and integer elements.
TEST_F(ResizeTest, MatchesReference) {
  const Mode kNear = ResizeOption::kNearest, kLinear = ResizeOption::kBilinear,
             kCubic = ResizeOption::kBicubic;
  const Transform kHalf = ResizeOption::kHalfPixel, kTorch = ResizeOption::kPytorchHalfPixel,
                  kCorners = ResizeOption::kAlignCorners, kAsym = ResizeOption::kAsymmetric;
  // Where scales are given, each output extent is the input extent times the scale with the
  // fraction dropped, as in 5 * 1.5 = 7.5 -> 7. A new case has to keep to that, or the kernel
  // refuses it.
  const std::vector<ResizeCase> cases = {
      {DataType::kFloat, kNear, kAsym, {2, 3, 3, 4}, {2, 3, 6, 8}, {}},
      {DataType::kHalf, kNear, kAsym, {1, 2, 4, 6}, {1, 2, 6, 3}, {1.5f, 0.5f}},
      {DataType::kFloat, kNear, kAsym, {2, 3, 5}, {2, 3, 7}, {1.5f}},
      {DataType::kInt32, kNear, kAsym, {2, 3, 9}, {2, 3, 4}, {}},
      {DataType::kFloat, kNear, kAsym, {2, 1, 3, 4, 5}, {2, 1, 5, 2, 7}, {}},
      {DataType::kFloat, kNear, kAsym, {1, 1, 2, 3, 3}, {1, 1, 4, 6, 5}, {2.0f, 2.0f, 5.0f / 3}},
      {DataType::kFloat, kLinear, kHalf, {1, 2, 4, 5}, {1, 2, 7, 3}, {}},
      {DataType::kFloat, kLinear, kCorners, {2, 1, 3, 3}, {2, 1, 5, 2}, {}},
      {DataType::kFloat, kLinear, kCorners, {1, 1, 4, 4}, {1, 1, 1, 7}, {}},
      {DataType::kFloat, kLinear, kTorch, {1, 2, 4, 4}, {1, 2, 1, 3}, {}},
      {DataType::kHalf, kLinear, kAsym, {1, 2, 4, 4}, {1, 2, 8, 8}, {2.0f, 2.0f}},
      {DataType::kInt32, kLinear, kHalf, {1, 1, 3, 3}, {1, 1, 5, 4}, {}},
      {DataType::kFloat, kCubic, kHalf, {1, 2, 5, 5}, {1, 2, 8, 3}, {}},
      {DataType::kFloat, kCubic, kCorners, {1, 1, 4, 6}, {1, 1, 7, 5}, {}, -0.5f},
      {DataType::kFloat, kCubic, kTorch, {2, 1, 6, 4}, {2, 1, 3, 1}, {}},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " mode " << c.mode << " transform "
                                      << c.transform << " " << Shape(c.in_dims) << " -> "
                                      << Shape(c.out_dims));
    std::vector<double> in(Numel(c.in_dims));
    for (size_t i = 0; i < in.size(); ++i) {
      // 29 and 53 share no factor, so 53 consecutive elements are all different and a pixel
      // fetched from a wrong place shows up: elements 0, 1 and 2 are -19.5, 9.5 and -14.5. Integer
      // input leaves out the 0.5.
      in[i] = CastTo(c.type, static_cast<double>((i * 29) % 53) - 20 +
                                 (c.type == DataType::kInt32 ? 0 : 0.5));
    }
    const std::vector<double> want = ResizeReference(c, in);
    ResizeOption option;
    option.mode_ = c.mode;
    option.coordinate_transform_mode_ = c.transform;
    option.scales_ = c.scales;
    option.cubic_coeff_ = c.cubic;
    Buffer x = UploadAs(c.type, in);
    Buffer y = Scratch(c.type, want.size());
    queue().Submit<Resize>(option, TensorOption(Shape(c.in_dims), c.type), x,
                           TensorOption(Shape(c.out_dims), c.type), y);
    // Nearest only moves elements, so its tolerances are 0, and the integer case is held to the
    // same. Only float interpolation gets the extra 1e-4.
    const bool exact = c.mode == ResizeOption::kNearest || c.type == DataType::kInt32;
    // Interpolation weights are formed in float: allow their rounding relative to the inputs.
    ExpectNearAs(c.type, DownloadAs(c.type, y, want.size()), want, exact ? 0 : 2,
                 exact || c.type == DataType::kHalf ? 0 : 1e-4);
  }
}

// Bicubic with unchanged extents samples every pixel at fraction 0, where the weights are
// (0, 1, 0, 0): the input comes back unchanged.
TEST_F(ResizeTest, BicubicIdentityAtWholePixels) {
  const std::vector<double> in = {1, -2, 3.5, 7, 0.25, -8, 5, 6, 9, 10, -11, 12};
  ResizeOption option;
  option.mode_ = ResizeOption::kBicubic;
  option.coordinate_transform_mode_ = ResizeOption::kAsymmetric;
  option.cubic_coeff_ = -0.75f;
  const TensorOption shape(Shape({1, 1, 3, 4}), DataType::kFloat);
  Buffer x = UploadAs(DataType::kFloat, in);
  Buffer y = Scratch(DataType::kFloat, in.size());
  // One option serves as input and output shape, so the step is 1 on both axes. All inputs are
  // exactly representable in float, and every tap but one has weight 0, which is why plain
  // equality is asked for below.
  queue().Submit<Resize>(option, shape, x, shape, y);
  EXPECT_EQ(DownloadAs(DataType::kFloat, y, in.size()), in);
}

TEST_F(ResizeTest, RefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  // 256 elements are more than any shape below needs, so a refusal comes from the option or the
  // shapes and not from a buffer that is too small.
  Buffer x = UploadAs(t, std::vector<double>(256, 1));
  Buffer y = Scratch(t, 256);
  auto submit = [&](Mode mode, Transform transform, const std::vector<float>& scales,
                    const std::vector<long>& in_dims, const std::vector<long>& out_dims,
                    DataType out_type = DataType::kFloat) {
    ResizeOption option;
    option.mode_ = mode;
    option.coordinate_transform_mode_ = transform;
    option.scales_ = scales;
    queue().Submit<Resize>(option, TensorOption(Shape(in_dims), t), x,
                           TensorOption(Shape(out_dims), out_type), y);
  };
  const Mode kNear = ResizeOption::kNearest, kLinear = ResizeOption::kBilinear;
  const Transform kAsym = ResizeOption::kAsymmetric;
  for (Transform other : {ResizeOption::kHalfPixel, ResizeOption::kPytorchHalfPixel,
                          ResizeOption::kAlignCorners}) {
    ExpectRuntimeErrorWith([&] { submit(kNear, other, {}, {1, 2, 4}, {1, 2, 8}); },
                           "resize nearest neighbor only support kAsymmetric!");
  }
  ExpectRuntimeErrorWith([&] { submit(kLinear, kAsym, {}, {1, 2, 4}, {1, 2, 8}); },
                         "resize 1d/3d interpolation mode must be nearest neighbor!");
  ExpectRuntimeErrorWith([&] { submit(kLinear, kAsym, {}, {1, 1, 2, 2, 4}, {1, 1, 2, 2, 8}); },
                         "resize 1d/3d interpolation mode must be nearest neighbor!");
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {}, {4, 4}, {8, 8}); },
                         "resize only support resize 1d/2d/3d!");
  // MatchesReference resizes 5 -> 7 with this same scale. Here the output asks for 8 where 5 * 1.5
  // = 7.5 only yields 7.
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {1.5f}, {1, 2, 5}, {1, 2, 8}); },
                         "output size is incorrect!");
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {}, {1, 2, 4}, {1, 2, 8}, DataType::kHalf); },
                         "resize x and y tensor data type must be the same!");
  // A rank 4 input has two resized axes, so a single scale entry is one short.
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {2.0f}, {1, 1, 4, 4}, {1, 1, 4, 8}); },
                         "entries for a rank 4 input");
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {}, {1, 2, 4, 4}, {2, 2, 4, 4}); },
                         "differ in their leading extents");
  ExpectRuntimeErrorWith([&] { submit(kNear, kAsym, {}, {1, 0, 4}, {1, 0, 8}); },
                         "option is empty!");
}

// Block [ceil(o * s), ceil((o + 1) * s)) of an axis, clamped to the gradient's extent.
std::pair<long, long> Block(long o, float s, long limit) {
  // Rounding up at both ends makes neighbouring blocks meet without overlap: with s = 2.5 and 5
  // gradient columns, pixel 0 takes [0, 3) and pixel 1 takes [3, 5). With s = 0.4 pixel 1 runs
  // from ceil(0.4) to ceil(0.8), both 1, and is empty.
  auto bound = [limit](float v) {
    return std::clamp(static_cast<long>(std::ceil(v)), 0L, limit);
  };
  // The end is formed as o * s + s in float, which can round differently from (o + 1) * s.
  return {bound(static_cast<float>(o) * s), bound(static_cast<float>(o) * s + s)};
}

// Each pixel of the smaller tensor sums the gradient block that copied it: factor 2, a
// non-integer factor (5 -> 2), a factor below 1 (2 -> 5, empty blocks give 0), explicit scales
// that disagree with the extents (blocks clamped), mixed element types and integer truncation.
TEST_F(ResizeTest, UpsampleNearestBackwardSumsBlocks) {
  struct Case {
    DataType grad_type;
    DataType out_type;
    std::vector<long> grad_dims;
    std::vector<long> out_dims;
    // Gradient elements per output pixel for height and width, used as they are and not inverted
    // as Step does. When empty, the ratio of the extents takes their place.
    std::vector<float> scales;
  };
  const std::vector<Case> cases = {
      {DataType::kFloat, DataType::kFloat, {2, 3, 8, 6}, {2, 3, 4, 3}, {}},
      {DataType::kFloat, DataType::kFloat, {1, 2, 3, 5}, {1, 2, 3, 2}, {}},
      {DataType::kHalf, DataType::kHalf, {1, 1, 2, 2}, {1, 1, 5, 5}, {}},
      {DataType::kFloat, DataType::kFloat, {1, 2, 4, 4}, {1, 2, 2, 2}, {3.0f, 3.0f}},
      {DataType::kHalf, DataType::kFloat, {3, 6, 4}, {3, 3, 2}, {2.0f, 2.0f}},
      {DataType::kFloat, DataType::kInt32, {1, 1, 4, 6}, {1, 1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.grad_type << " " << Shape(c.grad_dims) << " -> "
                                      << c.out_type << " " << Shape(c.out_dims));
    // Height and width are taken from the back because the cases have rank 3 as well as rank 4;
    // whatever stands before them is folded into planes.
    const long gh = c.grad_dims[c.grad_dims.size() - 2], gw = c.grad_dims.back();
    const long oh = c.out_dims[c.out_dims.size() - 2], ow = c.out_dims.back();
    const long planes = static_cast<long>(Numel(c.out_dims)) / (oh * ow);
    const float sy = c.scales.empty() ? static_cast<float>(gh) / oh : c.scales[0];
    const float sx = c.scales.empty() ? static_cast<float>(gw) / ow : c.scales[1];
    std::vector<double> dy(Numel(c.grad_dims));
    for (size_t i = 0; i < dy.size(); ++i) dy[i] = CastTo(c.grad_type, 0.75 * (i % 9) - 2.5);
    std::vector<double> want;
    for (long p = 0; p < planes; ++p) {
      for (long y = 0; y < oh; ++y) {
        for (long x = 0; x < ow; ++x) {
          const auto rows = Block(y, sy, gh), cols = Block(x, sx, gw);
          double sum = 0;
          for (long yg = rows.first; yg < rows.second; ++yg) {
            for (long xg = cols.first; xg < cols.second; ++xg) sum += dy[(p * gh + yg) * gw + xg];
          }
          // The sum is complete before it is converted. In the integer case the first block holds
          // -2.5, -1.75, 2 and 2.75, whose sum 0.5 is stored as 0; truncating each element first
          // would have given 1.
          want.push_back(CastTo(c.out_type, static_cast<float>(sum)));
        }
      }
    }
    Buffer grad = UploadAs(c.grad_type, dy);
    Buffer dx = Scratch(c.out_type, want.size());
    UpsampleNearest2dBackwardOption option;
    option.scales_ = c.scales;
    queue().Submit<UpsampleNearest2dBackward>(option, TensorOption(Shape(c.grad_dims), c.grad_type),
                                              grad, TensorOption(Shape(c.out_dims), c.out_type),
                                              dx);
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, dx, want.size()), want, 1);
  }
}

TEST_F(ResizeTest, UpsampleNearestBackwardRefusesWhatDoesNotFit) {
  const DataType t = DataType::kFloat;
  Buffer dy = UploadAs(t, std::vector<double>(64, 1));
  Buffer dx = Scratch(t, 64);
  auto submit = [&](const std::vector<float>& scales, const std::vector<long>& out_dims) {
    UpsampleNearest2dBackwardOption option;
    option.scales_ = scales;
    queue().Submit<UpsampleNearest2dBackward>(option, TensorOption(Shape({1, 8, 8}), t), dy,
                                              TensorOption(Shape(out_dims), t), dx);
  };
  ExpectRuntimeErrorWith([&] { submit({0.0f, 2.0f}, {1, 4, 4}); }, "positive and finite");
  ExpectRuntimeErrorWith([&] { submit({2.0f, 2.0f, 2.0f}, {1, 4, 4}); }, "takes 2 scales");
  ExpectRuntimeErrorWith([&] { submit({}, {2, 4, 4}); }, "differ in their planes");
  // The scales are empty and the planes agree here, so the 256 output elements against a buffer of
  // 64 are what is refused.
  ExpectRuntimeErrorWith([&] { submit({}, {1, 16, 16}); }, "greater than buffer size");
}

}  // namespace
}  // namespace mira::testing
