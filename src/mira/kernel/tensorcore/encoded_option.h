/*
 * Carries the settings of the encoded convolution and matrix multiply, including the steps fused
 * behind them. Each optional starts empty, which stands for a step that was not asked for, and a
 * matching builder fills it. The convolution option is read-only to both the coefficient encoding
 * and Create. The matrix multiply option is also written by EncodeMatMulCoef, so that call has to
 * come before the option is handed to Create.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

// Post-operations fused into an encoded tensor-core operation. The builders return the record so
// that calls chain; the two rescales exclude each other and the one set last wins.

struct EncodedConv2DOption : KernelOption {
  struct FusionMaxPool2D {
    size_t ksize_;
    size_t stride_;
  };
  struct FusionPReLU {
    float min_;
    float max_;
    // The record owns its slopes, so the vector passed to FusePReLU need not outlive the call.
    std::vector<float> slopes_;
  };
  struct FusionLeakyReLU {
    float pos_mul_;
    float neg_mul_;
    float min_;
    float max_;
  };
  struct FusionClamp {
    float min_;
    float max_;
  };
  struct FusionAdd {
    float a_;
    float b_;
    float c_;
    float min_;
    float max_;
    bool flag_;
  };
  struct FusionMul {
    float x1_mul_;
    float x2_shift_;
    float min_;
    float max_;
  };
  struct FusionDepth2Space {
    size_t block_h_;
    size_t block_w_;
  };
  struct FusionRescale {
    int32_t out_shift_;
    float multiplier_;
  };
  // One shift serves all the channels and only the multiplier varies, unlike FusionRescale, where
  // a single multiplier covers the whole output.
  struct FusionRescalePcq {
    int32_t out_shift_;
    std::vector<float> multipliers_;
  };

  EncodedConv2DOption& FuseRelu1(bool enable);
  EncodedConv2DOption& FuseMaxPool2D(size_t ksize, size_t stride);
  EncodedConv2DOption& FusePReLU(float min, float max, const std::vector<float>& slopes);
  EncodedConv2DOption& FuseLeakyReLU(float pos_mul, float neg_mul, float min, float max);
  EncodedConv2DOption& FuseClamp(float min, float max);
  EncodedConv2DOption& FuseAdd(float a, float b, float c, float min, float max, bool flag);
  EncodedConv2DOption& FuseMul(float x1_mul, float x2_shift, float min, float max);
  EncodedConv2DOption& FuseLut(const std::vector<float>& table);
  EncodedConv2DOption& FuseDepth2Space(size_t block_h, size_t block_w);
  EncodedConv2DOption& FuseRescale(int out_shift, float multiplier);
  EncodedConv2DOption& FuseRescalePerChannel(int out_shift, const std::vector<float>& multipliers);

  // The convolution's geometry: stride, pads (top, bottom, left, right) and input zero point.
  int32_t stride_ = 1;
  // Value-initialised to zeros, so an option left alone pads nothing.
  std::array<int32_t, 4> pads_{};
  int32_t in_zero_point_ = 0;
  bool fuse_relu1_ = false;
  std::optional<FusionMaxPool2D> max_pool2d_;
  std::optional<FusionPReLU> prelu_;
  std::optional<FusionLeakyReLU> leaky_relu_;
  std::optional<FusionClamp> clamp_;
  std::optional<FusionAdd> add_;
  std::optional<FusionMul> mul_;
  std::optional<std::vector<float>> lut_;
  std::optional<FusionDepth2Space> depth2space_;
  std::optional<FusionRescale> rescale_;
  std::optional<FusionRescalePcq> rescale_pcq_;
};

struct EncodedMatMulOption : KernelOption {
  using FusionRescale = EncodedConv2DOption::FusionRescale;
  using FusionRescalePcq = EncodedConv2DOption::FusionRescalePcq;

  EncodedMatMulOption& FuseRelu1(bool enable);
  EncodedMatMulOption& FuseRescale(int out_shift, float multiplier);
  EncodedMatMulOption& FuseRescalePerChannel(int out_shift, const std::vector<float>& multipliers);

  bool fuse_relu1_ = false;
  // Set by the caller.
  bool transpose_in0_ = false;
  // The planner reports through need_transpose_ and leaves this flag and transpose_in0_ to the
  // caller, who has to act on a true result before Create.
  bool transpose_out_ = false;
  // Written by the coefficient encoding's tile planner.
  bool need_transpose_ = false;
  int32_t max_coef_size_ = 0;
  int64_t tile_m_ = 0;
  // The rescale types are the convolution's own, so changing a field there changes this option as
  // well.
  std::optional<FusionRescale> rescale_;
  std::optional<FusionRescalePcq> rescale_pcq_;
};

}  // namespace mira
