// The encoded tensor-core operations on the device, through the portable tensor-core layer where
// the device has none: the convolution with its fused post-operations and the sliced matrix
// multiply, against references computed on the host.

#include "mira/kernel/tensorcore/encoded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mira/platform/cl/kernel/kernel_test_util.h"

namespace mira {
namespace {

using testing::ExpectNearAs;
using testing::ExpectRuntimeErrorWith;
using testing::HostTensor;
using testing::KernelTest;
using testing::Numel;

// Whole numbers from lo to hi, both included, stored exactly as double. The fixed seed makes a run
// repeatable, though the standard leaves the distribution's mapping open, so another standard
// library may yield other values.
std::vector<double> Random(size_t count, int lo, int hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<double> values(count);
  for (double& v : values) v = dist(gen);
  return values;
}

// ---- convolution -------------------------------------------------------------------------------

struct ConvCase {
  std::string name;
  long batch;  // 0 with `batched` false means one image [C, H, W]
  bool batched;
  long c, h, w, o, kh, kw;
  int stride;
  // Rows before, rows after, columns before, columns after: entries 0 and 1 enlarge the height, 2
  // and 3 the width.
  std::array<int32_t, 4> pads;
  // Subtracted from each input value before it meets its weight, padding included.
  int zp;
  DataType in_type, out_type;
  // Adds the case's post-operations to an option that already holds stride, pads and zero point.
  std::function<void(EncodedConv2DOption&)> fuse;
  // Whether the second input is passed. It has the shape of the convolution's own result, before
  // pooling or depth-to-space.
  bool second;
  // Largest error allowed, in units of the output type's last place (0: exact).
  double ulps;
};

// The convolution and its post-operations as the layer defines them, in double.
std::vector<double> ReferenceConv(const ConvCase& c, const EncodedConv2DOption& option,
                                  const std::vector<double>& in, const std::vector<double>& w,
                                  const std::vector<double>& bias,
                                  const std::vector<double>& second, long conv_h, long conv_w,
                                  long out_c, long out_h, long out_w) {
  const long images = c.batched ? c.batch : 1;
  // One element of the convolution map for image n and channel o at (y, x), with the
  // post-operations applied but before pooling and depth-to-space.
  auto value = [&](long n, long o, long y, long x) {
    double sum = bias[o];
    for (long i = 0; i < c.c; ++i) {
      for (long ky = 0; ky < c.kh; ++ky) {
        for (long kx = 0; kx < c.kw; ++kx) {
          // With stride 2 and a leading pad of 1, output row 0 starts at input row -1, which lies
          // in the padding, and output row 1 starts at input row 1.
          const long row = y * c.stride - c.pads[0] + ky;
          const long col = x * c.stride - c.pads[2] + kx;
          const bool inside = row >= 0 && row < c.h && col >= 0 && col < c.w;
          const double v = inside ? in[((n * c.c + i) * c.h + row) * c.w + col] : 0.0;
          // A padded position reads as 0 and still has the zero point taken off, so with zero
          // point 3 it contributes -3 times the weight. Skipping padding altogether would give
          // another result at the borders.
          sum += (v - c.zp) * w[((o * c.c + i) * c.kh + ky) * c.kw + kx];
        }
      }
    }
    // Indexed by the extents of the convolution map, not of the output, since it is combined
    // before pooling.
    const double x2 = c.second ? second[((n * c.o + o) * conv_h + y) * conv_w + x] : 0.0;
    auto clamp = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
    // The order of these steps is fixed here and does not follow the order of the Fuse calls: the
    // per-channel case fuses PReLU before the look-up table, yet the table is applied first.
    // Moving a step changes the expected values.
    if (option.rescale_) sum = sum * option.rescale_->multiplier_ + option.rescale_->out_shift_;
    if (option.rescale_pcq_) {
      sum = sum * option.rescale_pcq_->multipliers_[o] + option.rescale_pcq_->out_shift_;
    }
    // Cuts at 0 from below and sets no upper limit.
    if (option.fuse_relu1_) sum = std::max(sum, 0.0);
    if (option.mul_) {
      const auto& m = *option.mul_;
      sum = clamp(m.x1_mul_ * sum * (x2 + m.x2_shift_), m.min_, m.max_);
    }
    if (option.lut_) {
      const auto& t = *option.lut_;
      // Rounds to the nearest entry, ties to even in the default rounding mode, and clamps to the
      // table's ends. With the ten-entry table below, 2.5 selects entry 2 (value -1) and -4
      // selects entry 0 (value -3).
      const double at = clamp(std::nearbyint(sum), 0, static_cast<double>(t.size() - 1));
      sum = t[static_cast<size_t>(at)];
    }
    if (option.add_) {
      const auto& a = *option.add_;
      sum = clamp(a.a_ * sum + a.b_ * x2 + a.c_, a.min_, a.max_);
    }
    if (option.prelu_) {
      const auto& p = *option.prelu_;
      // Slopes are indexed by the convolution's channel, which differs from the output channel
      // once depth-to-space has merged channels. With slope 0.25 for channel 1, -2 becomes -0.5.
      sum = clamp(sum < 0 ? sum * p.slopes_[o] : sum, p.min_, p.max_);
    }
    if (option.leaky_relu_) {
      const auto& l = *option.leaky_relu_;
      // Both signs have a multiplier, so positive values are scaled too; the limits apply
      // afterwards.
      sum = clamp(sum * (sum < 0 ? l.neg_mul_ : l.pos_mul_), l.min_, l.max_);
    }
    return sum;
  };
  // Block, window and step default to 1, which reduces the index arithmetic and the pooling loops
  // below to a plain copy when nothing is fused.
  const long bh = option.depth2space_ ? static_cast<long>(option.depth2space_->block_h_) : 1;
  const long bw = option.depth2space_ ? static_cast<long>(option.depth2space_->block_w_) : 1;
  const long window = option.max_pool2d_ ? static_cast<long>(option.max_pool2d_->ksize_) : 1;
  const long step = option.max_pool2d_ ? static_cast<long>(option.max_pool2d_->stride_) : 1;
  std::vector<double> out;
  for (long n = 0; n < images; ++n) {
    for (long ch = 0; ch < out_c; ++ch) {
      for (long r = 0; r < out_h; ++r) {
        for (long s = 0; s < out_w; ++s) {
          // Depth-to-space: output (ch, r, s) comes from channel ch * bh * bw + (r % bh) * bw +
          // s % bw of the pooled map at (r / bh, s / bw).
          const long o = ch * bh * bw + (r % bh) * bw + s % bw;
          // Starts below any value so that a window of negative results keeps its true maximum.
          // The maximum is taken over values that have already been through the post-operations.
          double best = -INFINITY;
          for (long wy = 0; wy < window; ++wy) {
            for (long wx = 0; wx < window; ++wx) {
              best = std::max(best, value(n, o, (r / bh) * step + wy, (s / bw) * step + wx));
            }
          }
          // The layer rounds to the nearest integer (ties to even) for integer results.
          out.push_back(TypeTraitsHelper::IsFloattingPoint(c.out_type)
                            ? testing::CastTo(c.out_type, best)
                            : std::nearbyint(best));
        }
      }
    }
  }
  return out;
}

class EncodedConv2DKernelTest : public KernelTest {};

TEST_F(EncodedConv2DKernelTest, MatchesTheHostReference) {
  // Fields follow ConvCase: name, batch, batched, c, h, w, o, kh, kw, stride, pads, zero point,
  // input type, output type, post-operations, second input, tolerance. Initialization is
  // positional, so a new field must be added to each entry in the same place.
  const std::vector<ConvCase> cases = {
      {"int8 to float, stride 2, pads, zero point",
       2,
       true,
       3,
       5,
       7,
       4,
       3,
       3,
       2,
       {1, 1, 1, 1},
       3,
       DataType::kInt8,
       DataType::kFloat,
       [](EncodedConv2DOption&) {},
       false,
       0},
      {"rescale, ReLU1 and max pooling into int32",
       2,
       true,
       2,
       8,
       9,
       3,
       3,
       2,
       1,
       {1, 0, 0, 2},
       0,
       DataType::kInt8,
       DataType::kInt32,
       [](EncodedConv2DOption& o) { o.FuseRescale(1, 0.5f).FuseRelu1(true).FuseMaxPool2D(2, 2); },
       false,
       0},
      {"per-channel rescale, PReLU, look-up table, depth-to-space",
       0,
       false,
       3,
       4,
       5,
       4,
       1,
       1,
       1,
       {0, 0, 0, 0},
       -2,
       DataType::kInt8,
       DataType::kFloat,
       [](EncodedConv2DOption& o) {
         // The four factors and four slopes match the case's four convolution channels. The 2 x 2
         // blocks then merge those channels into one, turning the 4 x 5 map into an 8 x 10 image.
         o.FuseRescalePerChannel(-1, {1.0f, 0.5f, 0.25f, 2.0f})
             .FusePReLU(-50.0f, 50.0f, {0.5f, 0.25f, 1.0f, 2.0f})
             .FuseLut({-3, -2, -1, 0, 1, 2, 3, 4, 5, 6})
             .FuseDepth2Space(2, 2);
       },
       false,
       0},
      {"second input through multiply and add",
       1,
       true,
       2,
       6,
       5,
       3,
       3,
       3,
       1,
       {1, 1, 1, 1},
       1,
       DataType::kInt8,
       DataType::kFloat,
       [](EncodedConv2DOption& o) {
         // Multiply and add both read the same second input, so each of its values enters the
         // result twice.
         o.FuseMul(0.5f, 1.0f, -1000.0f, 1000.0f).FuseAdd(1.0f, 2.0f, 0.5f, -300.0f, 300.0f, true);
       },
       true,
       0},
      {"half, leaky ReLU, odd extents, one work-group over several channels",
       3,
       true,
       5,
       3,
       3,
       7,
       2,
       2,
       1,
       {0, 1, 0, 1},
       0,
       DataType::kHalf,
       DataType::kHalf,
       [](EncodedConv2DOption& o) { o.FuseLeakyReLU(1.0f, 0.125f, -100.0f, 100.0f); },
       false,
       1},
      {"empty batch",
       0,
       true,
       2,
       3,
       3,
       2,
       1,
       1,
       1,
       {0, 0, 0, 0},
       0,
       DataType::kInt8,
       DataType::kFloat,
       [](EncodedConv2DOption&) {},
       false,
       0},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedConv2DOption option;
    option.stride_ = c.stride;
    option.pads_ = c.pads;
    option.in_zero_point_ = c.zp;
    // Has to run before the output extents, the coefficients and the submission, all of which
    // depend on the fused operations.
    c.fuse(option);
    // The division drops an incomplete last step. In the pooling case the height is (8 + 1 + 0 -
    // 3) / 1 + 1 = 7 and the width (9 + 0 + 2 - 2) / 1 + 1 = 10.
    const long conv_h = (c.h + c.pads[0] + c.pads[1] - c.kh) / c.stride + 1;
    const long conv_w = (c.w + c.pads[2] + c.pads[3] - c.kw) / c.stride + 1;
    long out_c = c.o, out_h = conv_h, out_w = conv_w;
    // Assumes window 2 and stride 2, as the pooling case fuses. A 7 x 10 map becomes 3 x 5, its
    // last row unused. A case with another window needs this formula changed.
    if (option.max_pool2d_) {
      out_h = (conv_h - 2) / 2 + 1;
      out_w = (conv_w - 2) / 2 + 1;
    }
    // Assumes 2 x 2 blocks: a quarter of the channels, twice the height and width. The channel
    // count must be a multiple of 4.
    if (option.depth2space_) {
      out_c /= 4;
      out_h *= 2;
      out_w *= 2;
    }
    // A batch of 0 means one image when unbatched, but no images at all when batched; the
    // empty-batch case relies on the difference.
    const long images = c.batched ? c.batch : 1;
    // Puts the batch in front for batched cases only, so input, second input and output agree on
    // their rank.
    auto dims = [&](std::vector<long> image) {
      if (c.batched) image.insert(image.begin(), c.batch);
      return image;
    };
    const bool half = c.in_type == DataType::kHalf;
    HostTensor in{c.in_type, dims({c.c, c.h, c.w}), Random(images * c.c * c.h * c.w, -8, 8, 1)};
    if (half) {
      for (double& v : in.values) v = v / 8 + 0.0625;  // fractions, exact in half
    }
    const TensorOption weight(Shape({c.o, c.c, c.kh, c.kw}), c.in_type);
    std::vector<double> w = Random(c.o * c.c * c.kh * c.kw, -4, 4, 2);
    if (half) {
      for (double& v : w) v /= 4;
    }
    const std::vector<double> bias = Random(c.o, -20, 20, 3);
    // The encoder takes the bias as int32 and the reference takes it as double; the drawn values
    // are whole numbers, so both see the same bias.
    std::vector<int32_t> bias_i(bias.begin(), bias.end());
    const std::vector<uint8_t> w_bytes = testing::EncodeAs(c.in_type, w);
    const TensorOption bias_option(Shape({c.o}), DataType::kInt32);
    const TensorOption out_option(Shape(dims({out_c, out_h, out_w})), c.out_type);
    // The weights and bias are packed on the host with the same option, shapes and output type
    // that the submission uses, and only the packed form is uploaded.
    auto coef =
        EncodedConv2D::EncodeCoefficient(session(), option, in.option(), weight, bias_option,
                                         out_option, w_bytes.data(), bias_i.data());
    Buffer coef_buffer = Upload(coef->data_);
    // Drawn for each case, since the reference takes it as an argument, but uploaded only when the
    // case uses a second input.
    HostTensor second{DataType::kInt8, dims({c.o, conv_h, conv_w}),
                      Random(images * c.o * conv_h * conv_w, -5, 5, 4)};
    const size_t count = images * out_c * out_h * out_w;
    // With no images there is nothing to upload, so one-element scratch buffers stand in for input
    // and output. They also give the check for stray writes a byte to look at.
    Buffer in_buffer = images > 0 ? Upload(in) : Scratch(c.in_type, 1);
    Buffer out_buffer = Scratch(c.out_type, std::max<size_t>(count, 1));
    if (c.second) {
      Buffer second_buffer = Upload(second);
      queue().Submit<EncodedConv2D>(option, in.option(), in_buffer, weight, coef_buffer,
                                    second.option(), second_buffer, out_option, out_buffer);
    } else {
      queue().Submit<EncodedConv2D>(option, in.option(), in_buffer, weight, coef_buffer, out_option,
                                    out_buffer);
    }
    queue().Wait();
    if (count == 0) {
      // Relies on Scratch leaving 0xab in a new buffer; any other byte means the device wrote
      // something.
      EXPECT_EQ(Download<uint8_t>(out_buffer, 1)[0], 0xab);  // nothing written
      continue;
    }
    const std::vector<double> want = ReferenceConv(c, option, in.values, w, bias, second.values,
                                                   conv_h, conv_w, out_c, out_h, out_w);
    // Integer data: every product and sum is an integer (or half) well inside float's exact
    // range, so the result is exact. Half data: the float sum is exact for these fractions too,
    // and the one rounding to half is within one unit in the last place.
    ExpectNearAs(c.out_type, DownloadAs(c.out_type, out_buffer, count), want, c.ulps);
  }
}

TEST_F(EncodedConv2DKernelTest, RefusesOperandsThatDoNotFit) {
  // A 3 x 3 kernel over 4 x 4 without pads gives 2 x 2, so these shapes agree with each other and
  // each check below breaks one thing. The input is 1 * 2 * 4 * 4 = 32 bytes.
  const TensorOption in(Shape({1, 2, 4, 4}), DataType::kInt8);
  const TensorOption weight(Shape({3, 2, 3, 3}), DataType::kInt8);
  const TensorOption out(Shape({1, 3, 2, 2}), DataType::kFloat);
  Buffer in_buffer = Scratch(DataType::kInt8, 32);
  Buffer out_buffer = Scratch(DataType::kFloat, 12);
  Buffer small = Scratch(DataType::kInt8, 8);
  Buffer coef = Scratch(DataType::kInt8, 200);
  EncodedConv2DOption option;
  // The 3 * 2 * 3 * 3 = 54 weights alone exceed the 8 bytes of small; coef, with 200, covers the
  // 68 that are needed.
  ExpectRuntimeErrorWith(
      [&] { queue().Submit<EncodedConv2D>(option, in, in_buffer, weight, small, out, out_buffer); },
      "EncodedConv2D coefficients need 68 encoded bytes, the buffer holds 8");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<EncodedConv2D>(option, in, in_buffer, weight, coef,
                                      TensorOption(Shape({1, 3, 3, 3}), DataType::kFloat),
                                      out_buffer);
      },
      "EncodedConv2D output [1,3,3,3] should be [1,3,2,2]");
  // The clamp stays on this option from here on, so the checks that follow use fresh options to
  // reach their own refusal.
  option.FuseClamp(0, 6);
  ExpectRuntimeErrorWith(
      [&] { queue().Submit<EncodedConv2D>(option, in, in_buffer, weight, coef, out, out_buffer); },
      "EncodedConv2D cannot fuse a clamp");
  // The convolution yields a 2 x 2 map, which a window of 3 cannot fit into even once.
  EncodedConv2DOption pool;
  pool.FuseMaxPool2D(3, 1);
  ExpectRuntimeErrorWith(
      [&] { queue().Submit<EncodedConv2D>(pool, in, in_buffer, weight, coef, out, out_buffer); },
      "max pooling window 3 stride 1 does not fit the convolution's 2x2");
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<EncodedConv2D>(EncodedConv2DOption{}, in, small, weight, coef, out,
                                      out_buffer);
      },
      "EncodedConv2D input needs 32 bytes, its buffer holds 8");
}

// The encoders write the portable layer's form; a device with the vendor's tensor core would
// read it as its own encoding, so they refuse there.
TEST_F(EncodedConv2DKernelTest, EncodersRefuseAVendorTensorCore) {
  const std::vector<int8_t> w(4, 1);
  const TensorOption weight(Shape({1, 4, 1, 1}), DataType::kInt8);
  // Clears the flag on every way out of the test, including an exception or a failed assertion, so
  // the changed session state does not leak into later tests. It sets false, the value the
  // assertion below requires at the start.
  struct Restore {
    ~Restore() { testing::ClSessionImpl()->tensorcore_supported_ = false; }
  } restore;
  ASSERT_FALSE(session_impl()->tensorcore_supported_);
  session_impl()->tensorcore_supported_ = true;
  ExpectRuntimeErrorWith(
      [&] {
        // One shape serves as input, weight and output. Whether the three fit together does not
        // matter, because the expected message concerns the tensor core alone.
        EncodedConv2D::EncodeCoefficient(session(), EncodedConv2DOption{}, weight, weight,
                                         TensorOption(), weight, w.data(), nullptr);
      },
      "EncodeConv2DCoef writes the portable tensor-core encoding; the device's tensor core "
      "(cl_kor_tensorcore) needs the vendor's encoding");
}

// ---- matrix multiply ---------------------------------------------------------------------------

class EncodedMatMulKernelTest : public KernelTest {};

TEST_F(EncodedMatMulKernelTest, MatchesAFloatProduct) {
  // The product is M x N with K as the summed dimension. Sizes are chosen by how the planner cuts
  // the work, so a change to tiling or slicing may leave a case exercising another path than its
  // note says.
  const struct {
    long m, n, k;
    bool transpose_in0, transpose_out;
  } cases[] = {
      {7, 5, 3, false, false},       // one tile, one slice, odd sizes
      {1, 1, 1, false, true},        //
      {130, 256, 17, false, false},  // two slices of 128 columns, a partial tile of 2 rows
      {130, 256, 17, true, true},    // in0 given K x M, output written N x M
      {200, 96, 9, true, false},     // one tile of all rows, above one work-group
      {63, 8, 11000, true, true},    // no tiling fits: the whole product in one call
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.n) + " x " + std::to_string(c.k) +
                 (c.transpose_in0 ? " in0 transposed" : "") +
                 (c.transpose_out ? " out transposed" : ""));
    const DataType half = DataType::kHalf;
    // Values i / 16 with |i| <= 16: exact in half.
    std::vector<double> a = Random(c.m * c.k, -16, 16, 5);
    std::vector<double> w = Random(c.k * c.n, -16, 16, 6);
    for (double& v : a) v /= 16;
    for (double& v : w) v /= 16;
    // The reference reads a as M x K, while the device gets a_stored in the layout the option
    // declares. For the 130 x 17 case, element (1, 2) sits at 1 * 17 + 2 = 19, or at 2 * 130 + 1 =
    // 261 when transposed.
    std::vector<double> a_stored(a.size());
    for (long i = 0; i < c.m; ++i) {
      for (long p = 0; p < c.k; ++p) {
        a_stored[c.transpose_in0 ? p * c.m + i : i * c.k + p] = a[i * c.k + p];
      }
    }
    const std::vector<uint8_t> w_bytes = testing::EncodeAs(half, w);
    EncodedMatMulOption option;
    option.transpose_in0_ = c.transpose_in0;
    option.transpose_out_ = c.transpose_out;
    // The transpose flags are set before this call, and the same option object must go to Submit
    // afterwards: a fresh option is refused as not planned, which the next test checks.
    auto coef = EncodedMatMul::EncodeMatMulCoef(session(), 0, EncodeCoefMode::kDefault, option, c.m,
                                                c.n, c.k, half, w_bytes.data(), nullptr);
    Buffer coef_buffer = Upload(coef->coef_);
    Buffer offsets = Upload(coef->offsets_);
    // There is one offset per slice, so the table's length tells the kernel how many slices there
    // are.
    const long slices = static_cast<long>(coef->offsets_.size());
    Buffer in = UploadAs(half, a_stored);
    Buffer out = Scratch(half, c.m * c.n);
    const TensorOption in_option(
        Shape(c.transpose_in0 ? std::vector<long>{c.k, c.m} : std::vector<long>{c.m, c.k}), half);
    const TensorOption out_option(
        Shape(c.transpose_out ? std::vector<long>{c.n, c.m} : std::vector<long>{c.m, c.n}), half);
    // The weight shape is the logical K x N, although coef_buffer holds the encoded form.
    queue().Submit<EncodedMatMul>(option, in_option, in, TensorOption(Shape({c.k, c.n}), half),
                                  coef_buffer, TensorOption(Shape({slices}), DataType::kInt32),
                                  offsets, out_option, out);
    queue().Wait();
    std::vector<double> want(c.m * c.n, 0.0);
    for (long i = 0; i < c.m; ++i) {
      for (long j = 0; j < c.n; ++j) {
        double sum = 0;
        for (long p = 0; p < c.k; ++p) sum += a[i * c.k + p] * w[p * c.n + j];
        // Summed in double and rounded to half once; rounding each partial sum would exceed the
        // tolerance. Transposed output stores element (i, j) at j * M + i.
        want[c.transpose_out ? j * c.m + i : i * c.n + j] = testing::CastTo(half, sum);
      }
    }
    // Half operands of 4 significant bits: every product is a multiple of 2^-8 and every sum
    // stays below 2^16, so float sums are exact and the one rounding to half is the only error,
    // at most one unit in the last place of half.
    ExpectNearAs(half, DownloadAs(half, out, c.m * c.n), want, 1);
  }
}

TEST_F(EncodedMatMulKernelTest, RefusesOffsetsAndPlansThatDoNotFit) {
  const DataType half = DataType::kHalf;
  const long m = 130, n = 256, k = 4;
  // Zero bits are 0.0 in half. The values do not matter, as this test compares no product.
  std::vector<uint16_t> w(k * n, 0);
  EncodedMatMulOption option;
  auto coef = EncodedMatMul::EncodeMatMulCoef(session(), 0, EncodeCoefMode::kDefault, option, m, n,
                                              k, half, w.data(), nullptr);
  Buffer coef_buffer = Upload(coef->coef_);
  Buffer in = Scratch(half, m * k);
  Buffer out = Scratch(half, m * n);
  const TensorOption in_option(Shape({m, k}), half);
  const TensorOption w_option(Shape({k, n}), half);
  // 256 columns make two slices of 128, hence two offsets.
  const TensorOption offsets_option(Shape({2}), DataType::kInt32);
  const TensorOption out_option(Shape({m, n}), half);
  // An offset table read from the device is checked before the device follows it.
  Buffer bad = Upload(std::vector<int32_t>{0, coef->size_});
  // The second offset equals the encoded size, so slice 1 would begin just past the last encoded
  // byte. Slice 0 is valid, which shows that each later entry is checked too.
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<EncodedMatMul>(option, in_option, in, w_option, coef_buffer, offsets_option,
                                      bad, out_option, out);
      },
      "EncodedMatMul slice 1 starts at byte " + std::to_string(coef->size_));
  Buffer offsets = Upload(coef->offsets_);
  // Has the default flags but never went through EncodeMatMulCoef, so it lacks the plan for these
  // sizes.
  EncodedMatMulOption unplanned;
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<EncodedMatMul>(unplanned, in_option, in, w_option, coef_buffer,
                                      offsets_option, offsets, out_option, out);
      },
      "option was not planned for M 130, N 256, K 4");
  // A copy of the planned option, so that only the fused operation is at fault and the original
  // stays usable for the checks below.
  EncodedMatMulOption fused = option;
  fused.FuseRelu1(true);
  ExpectRuntimeErrorWith(
      [&] {
        queue().Submit<EncodedMatMul>(fused, in_option, in, w_option, coef_buffer, offsets_option,
                                      offsets, out_option, out);
      },
      "cannot fuse post-operations");
  {
    // The limit is tied to this block, so the last submission runs without it. 16 * 1024 is the
    // 16384 named in the message.
    testing::LocalMemoryLimit limit(16 * 1024);
    ExpectRuntimeErrorWith(
        [&] {
          queue().Submit<EncodedMatMul>(option, in_option, in, w_option, coef_buffer,
                                        offsets_option, offsets, out_option, out);
        },
        "bytes of local memory, the device has 16384");
  }
  // No rows: nothing to do.
  queue().Submit<EncodedMatMul>(option, TensorOption(Shape({0, k}), half), in, w_option,
                                coef_buffer, offsets_option, offsets,
                                TensorOption(Shape({0, n}), half), out);
  queue().Wait();
  // The earlier submissions were all refused, so out still holds its initial fill; a changed first
  // byte would mean that the empty product wrote to it.
  EXPECT_EQ(Download<uint8_t>(out, 1)[0], 0xab);
}

}  // namespace
}  // namespace mira
