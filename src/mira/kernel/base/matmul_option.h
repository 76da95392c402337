/*
 * Parameters of the matrix product, with optional fused steps that are off until a Fuse call sets
 * them.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct MatMulOption : KernelOption {
  struct FusionRescale {
    int32_t out_shift_;
    float multiplier_;
  };

  MatMulOption(bool transpose_a, bool transpose_b, float alpha, float beta)
      : transpose_a_(transpose_a), transpose_b_(transpose_b), alpha_(alpha), beta_(beta) {}

  // Returns the option itself, so that fusions can be chained onto a constructed option.
  MatMulOption& FuseReLU(bool enable) {
    fuse_relu_ = enable;
    return *this;
  }
  MatMulOption& FuseRescale(int32_t out_shift, float multiplier) {
    rescale_ = FusionRescale{out_shift, multiplier};
    return *this;
  }

  bool transpose_a_;
  bool transpose_b_;
  float alpha_;
  float beta_;
  int32_t zero_point_a_ = 0;
  int32_t zero_point_b_ = 0;
  bool fuse_relu_ = false;
  // Empty means no rescale; a second FuseRescale replaces both values.
  std::optional<FusionRescale> rescale_;
};

}  // namespace mira
