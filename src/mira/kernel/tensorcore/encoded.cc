/*
 * Fills the option records of the encoded convolution and matrix product, encodes their weights
 * through the session, and defines their Create functions. For a matrix product, EncodeMatMulCoef
 * gets a tile and a split from NeedInsertTransposeForIn0AndOut, cuts the transposed weights into
 * slices, encodes them one by one and joins the results with ConcatenateEncoded. It also writes
 * the plan into the caller's option, so encoding has to come before a kernel is created from that
 * option.
 */
#include "mira/kernel/tensorcore/encoded.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "mblas/matrix.h"
#include "mira/kernel/define_create.h"
#include "mira/kernel/encoded_coefs.h"
#include "mira/platform/cpu/mblas_utils.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace {

// Serves the matrix product's options as well, so the EncodedConv tag in the log does not tell
// which operator was being set up.
void WarnBothRescales() {
  Logger(kWarning, "EncodedConv", __FILE__, __LINE__).stream
      << "Both rescale_ and rescale_pcq_ are set,  only the last one will be apply.";
}

// The per-tensor and the per-channel rescale exclude each other; the one set last wins.
template <typename Option>
Option& SetRescale(Option& option, int out_shift, float multiplier) {
  // Setting the same kind of rescale twice replaces the earlier one without a warning; only a
  // switch between the kinds logs.
  option.rescale_ = typename Option::FusionRescale{out_shift, multiplier};
  if (option.rescale_pcq_.has_value()) {
    WarnBothRescales();
    option.rescale_pcq_.reset();
  }
  return option;
}

template <typename Option>
Option& SetRescalePerChannel(Option& option, int out_shift, const std::vector<float>& multipliers) {
  if (option.rescale_.has_value()) {
    WarnBothRescales();
    option.rescale_.reset();
  }
  option.rescale_pcq_ = typename Option::FusionRescalePcq{out_shift, multipliers};
  return option;
}

}  // namespace

// The Fuse setters return the record itself so that calls can be chained; a repeated call
// overwrites the earlier setting.
EncodedConv2DOption& EncodedConv2DOption::FuseRelu1(bool enable) {
  fuse_relu1_ = enable;
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseMaxPool2D(size_t ksize, size_t stride) {
  max_pool2d_ = FusionMaxPool2D{ksize, stride};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FusePReLU(float min, float max,
                                                    const std::vector<float>& slopes) {
  prelu_ = FusionPReLU{min, max, slopes};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseLeakyReLU(float pos_mul, float neg_mul, float min,
                                                        float max) {
  leaky_relu_ = FusionLeakyReLU{pos_mul, neg_mul, min, max};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseClamp(float min, float max) {
  clamp_ = FusionClamp{min, max};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseAdd(float a, float b, float c, float min, float max,
                                                  bool flag) {
  // Arguments are passed on by position, so two floats swapped here would still compile.
  add_ = FusionAdd{a, b, c, min, max, flag};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseMul(float x1_mul, float x2_shift, float min,
                                                  float max) {
  mul_ = FusionMul{x1_mul, x2_shift, min, max};
  return *this;
}

// The table's length is not checked here.
EncodedConv2DOption& EncodedConv2DOption::FuseLut(const std::vector<float>& table) {
  lut_ = table;
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseDepth2Space(size_t block_h, size_t block_w) {
  depth2space_ = FusionDepth2Space{block_h, block_w};
  return *this;
}

// Clears a per-channel rescale set earlier, so at most one of the two is present after the call.
EncodedConv2DOption& EncodedConv2DOption::FuseRescale(int out_shift, float multiplier) {
  return SetRescale(*this, out_shift, multiplier);
}

EncodedConv2DOption& EncodedConv2DOption::FuseRescalePerChannel(
    int out_shift, const std::vector<float>& multipliers) {
  return SetRescalePerChannel(*this, out_shift, multipliers);
}

EncodedMatMulOption& EncodedMatMulOption::FuseRelu1(bool enable) {
  fuse_relu1_ = enable;
  return *this;
}

EncodedMatMulOption& EncodedMatMulOption::FuseRescale(int out_shift, float multiplier) {
  return SetRescale(*this, out_shift, multiplier);
}

EncodedMatMulOption& EncodedMatMulOption::FuseRescalePerChannel(
    int out_shift, const std::vector<float>& multipliers) {
  return SetRescalePerChannel(*this, out_shift, multipliers);
}

void EncodedConv2D::FuseInputZpToBias(int zp, const int8_t* weights, const Shape& weight_shape,
                                      const int32_t* bias, int32_t* new_bias) {
  if (weights == nullptr) {
    throw std::invalid_argument("Fuse input zp to bias fail, weights is null.");
  }
  if (bias == nullptr) throw std::invalid_argument("Fuse input zp to bias fail, bias is null.");
  if (new_bias == nullptr) {
    throw std::invalid_argument("Fuse input zp to bias fail, new_bias is null.");
  }
  // A shape without dimensions has no output channels.
  if (weight_shape.ndim() == 0) return;
  const int64_t channels = weight_shape[0];
  if (channels <= 0) return;
  // Weights are read as one contiguous block per output channel: shape {8, 4, 3, 3} gives 8
  // channels of k = 36 weights.
  const int64_t k = weight_shape.size() / channels;
  for (int64_t i = 0; i < channels; ++i) {
    int64_t sum = 0;
    for (int64_t j = 0; j < k; ++j) sum += weights[i * k + j];
    const int64_t s = static_cast<int64_t>(bias[i]) - k + sum;
    // Unsigned arithmetic lets a large product wrap, where signed overflow would be undefined; the
    // low 32 bits are kept below.
    const uint64_t updated =
        static_cast<uint64_t>(static_cast<int64_t>(new_bias[i])) -
        static_cast<uint64_t>(static_cast<int64_t>(zp)) * static_cast<uint64_t>(s);
    new_bias[i] = static_cast<int32_t>(static_cast<uint32_t>(updated));
  }
}

std::shared_ptr<EncodedCoef> EncodedConv2D::EncodeCoefficient(
    const Session& session, const EncodedConv2DOption& option, const TensorOption& input_option,
    const TensorOption& weight_option, const TensorOption& bias_option,
    const TensorOption& output_option, const void* weight_data, const void* bias_data) {
  // The session implementation is both the object called and an argument of the call. The data
  // pointers go on without a null check here.
  std::shared_ptr<ISessionImpl> impl = session.impl();
  return impl->EncodeCoef("EncodeConv2DCoef", impl, option, input_option, weight_option,
                          bias_option, output_option, weight_data, bias_data);
}

namespace {

// Bytes rounded up to 256 as the planner counts them, through single precision.
int64_t RoundedBlocks(int64_t bytes) {
  // Returns a count of blocks, not bytes: 256 gives 511 / 256, cut to 1, and 257 gives 512 / 256 =
  // 2. Keep the float steps: from 2^25 up the -1 is lost to rounding, so integer arithmetic would
  // give other counts and could change the chosen plan.
  float value = static_cast<float>(bytes + 256);
  value = value + -1.0f;
  value = value * 0.00390625f;
  return static_cast<int64_t>(value);
}

}  // namespace

// Returns the tile along M, the split along N, and whether transposes are needed. The first stage
// that fits the budget wins, so the order of the table matters. Every split returned for a
// positive n divides it, which lets the caller cut N into n / split equal slices.
std::tuple<int64_t, int64_t, bool> NeedInsertTransposeForIn0AndOut(int64_t m, int64_t n, int64_t k,
                                                                   int64_t budget,
                                                                   uint32_t element_size) {
  const int64_t e = element_size;
  const struct {
    int64_t tile;
    int64_t granularity;
  } stages[] = {{256, 128}, {128, 128}, {64, 128}, {512, 32}};
  for (const auto& stage : stages) {
    const int64_t t = stage.tile;
    const int64_t g = stage.granularity;
    if (m < t || n % g != 0) continue;
    // Starts from a quarter of n, else a half, else all of it, whichever first is a multiple of g:
    // with g = 128, n = 4096 starts at 1024 and n = 256 at 128.
    int64_t split = (n / 4) % g == 0 ? n / 4 : ((n / 2) % g == 0 ? n / 2 : n);
    // A positive n always yields at least g here; this stops n = 0, which passes the remainder
    // tests.
    if (split < g) continue;
    // The part of the cost that does not depend on the split, so it stays outside the loop.
    const int64_t fixed = 256 * RoundedBlocks(k * e * t);
    while (true) {
      // With m = 256, n = 4096, k = 1024, 2-byte elements and a budget of 1376256, split 1024
      // costs 524288 + 1048576 and is too large; halved to 512 it costs 524288 + 524288 = 1048576
      // and is returned.
      if (fixed + 512 * RoundedBlocks(e * t * split) <= budget) return {t, split, false};
      if (split < 2 * g) break;
      split /= 2;
      if (split % g != 0) break;
    }
  }
  // No stage fitted, so the whole of M and N is taken as one piece; the flag is set when even that
  // exceeds the budget.
  const bool fits = 256 * RoundedBlocks(k * m * e) + 512 * RoundedBlocks(n * m * e) <= budget;
  return {m, n, !fits};
}

std::shared_ptr<EncodedMatMulCoef> EncodedMatMul::EncodeMatMulCoef(
    const Session& session, int encode_arg, EncodeCoefMode mode, EncodedMatMulOption& option,
    int64_t m, int64_t n, int64_t k, DataType dtype, const void* weight_data,
    const void* bias_data) {
  static std::shared_ptr<EncodedMatMulCoef> output = std::make_shared<EncodedMatMulCoef>();
  // The slices are cut as 2-byte elements, and a split of zero has no slices: refuse what would
  // read outside the weights.
  if (m < 1 || n < 1 || k < 1) {
    throw std::invalid_argument(
        MakeMessage("EncodedMatMul needs M, N and K of at least 1, got ", m, ", ", n, ", ", k));
  }
  if (TypeTraitsHelper::GetSize(dtype) != 2) {
    throw std::invalid_argument(MakeMessage(
        "EncodedMatMul weights must have a 2-byte element type, got ", static_cast<int>(dtype)));
  }
  if (weight_data == nullptr) throw std::invalid_argument("EncodedMatMul weights are null.");
  constexpr int64_t kBudget = 1376256;
  constexpr uint32_t kElementSize = 2;
  const auto [tile_m, split, need_transpose] =
      NeedInsertTransposeForIn0AndOut(m, n, k, kBudget, kElementSize);
  // Written before the check below, so the caller's option is already changed when that check
  // throws.
  option.need_transpose_ = need_transpose;
  if (need_transpose && !(option.transpose_in0_ && option.transpose_out_)) {
    throw std::invalid_argument("EncodedMatMul case need insert transpose for in0 and output!!!");
  }
  option.tile_m_ = tile_m;
  // No remainder is lost, since the split divides n: n = 4096 with split 512 gives 8 slices.
  const int64_t slices = n / split;
  // The product is described as a 1x1 convolution, with K as input channels, the split as output
  // channels and M as the width.
  const TensorOption input_option(Shape({k, 1, m}), dtype);
  const TensorOption weight_option(Shape({split, k, 1, 1}), dtype);
  const TensorOption bias_option;
  const TensorOption output_option(Shape({split, 1, m}), dtype);

  // Row j of the transposed weights holds the K weights of output column j. The view only reads
  // the caller's memory.
  const mblas::Matrix weights(mblas::Shape({k, n}), ConvertMiraTypeToMblas(dtype),
                              const_cast<void*>(weight_data));
  const mblas::Matrix transposed = weights.Transpose({1, 0});
  // One slice is split rows of K elements: 2 * 512 * 1024 = 1048576 bytes for split 512 and K
  // 1024.
  const size_t slice_bytes = static_cast<size_t>(kElementSize * split * k);
  std::vector<char> scratch(slice_bytes, 0);
  output->offsets_.resize(static_cast<size_t>(slices));

  std::shared_ptr<ISessionImpl> impl = session.impl();
  // A reference, not a copy: the encoder sees need_transpose_ and tile_m_ as set above, while
  // max_coef_size_ still holds its earlier value.
  const EncodedMatMulOption& plan = option;
  std::vector<std::shared_ptr<EncodedCoef>> encoded;
  encoded.reserve(static_cast<size_t>(slices));
  for (int64_t i = 0; i < slices; ++i) {
    // Slice i starts at output column i * split. The same buffer serves every slice, so its
    // contents last only until the next pass.
    std::memcpy(scratch.data(), transposed.data<char>() + slice_bytes * i, slice_bytes);
    const void* slice_data = scratch.data();
    encoded.push_back(impl->EncodeCoef("EncodeMatMulCoef", impl, encode_arg, mode, plan,
                                       input_option, weight_option, bias_option, output_option,
                                       slice_data, bias_data));
  }
  int32_t largest = 0;
  // The offsets follow slice order, so entry i locates the coefficients of output columns from i *
  // split on.
  output->offsets_ = detail::ConcatenateEncoded(encoded, output->coef_, largest);
  output->size_ = static_cast<int32_t>(output->coef_.size());
  // Known only after the last slice is encoded, as encoded sizes may differ between slices.
  option.max_coef_size_ = largest;
  return output;
}

// The coefficients are marked apart like the input, so the output may not overwrite them. In the
// second-input form, second_input is a plain In, and the output may be written over it if both
// have the same bytes and layout.
MIRA_DEFINE_CREATE(EncodedConv2D, "EncodedConv2D", Opt(EncodedConv2DOption), InApart(input),
                   InApart(coef), Out(output))
MIRA_DEFINE_CREATE(EncodedConv2D, "EncodedConv2DSecondInput", Opt(EncodedConv2DOption),
                   InApart(input), InApart(coef), In(second_input), Out(output))
MIRA_DEFINE_CREATE(EncodedMatMul, "EncodedMatMul", Opt(EncodedMatMulOption), InApart(input),
                   InApart(coef), InApart(coef_offsets), Out(output))

}  // namespace mira
