#include "mira/kernel/tensorcore/encoded.h"

#include <utility>

#include "mira/kernel/define_create.h"
#include "mira/util.h"

namespace mira {
namespace {

void WarnBothRescales() {
  Logger(kWarning, "EncodedConv", __FILE__, __LINE__).stream
      << "Both rescale_ and rescale_pcq_ are set,  only the last one will be apply.";
}

// The per-tensor and the per-channel rescale exclude each other; the one set last wins.
template <typename Option>
Option& SetRescale(Option& option, int out_shift, float multiplier) {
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
  add_ = FusionAdd{a, b, c, min, max, flag};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseMul(float x1_mul, float x2_shift, float min,
                                                  float max) {
  mul_ = FusionMul{x1_mul, x2_shift, min, max};
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseLut(const std::vector<float>& table) {
  lut_ = table;
  return *this;
}

EncodedConv2DOption& EncodedConv2DOption::FuseDepth2Space(size_t block_h, size_t block_w) {
  depth2space_ = FusionDepth2Space{block_h, block_w};
  return *this;
}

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

MIRA_DEFINE_CREATE(EncodedConv2D, "EncodedConv2D", Opt(EncodedConv2DOption), In(input), In(coef),
                   Out(output))
MIRA_DEFINE_CREATE(EncodedConv2D, "EncodedConv2DSecondInput", Opt(EncodedConv2DOption), In(input),
                   In(coef), In(second_input), Out(output))
MIRA_DEFINE_CREATE(EncodedMatMul, "EncodedMatMul", Opt(EncodedMatMulOption), In(input), In(coef),
                   In(coef_offsets), Out(output))

}  // namespace mira
