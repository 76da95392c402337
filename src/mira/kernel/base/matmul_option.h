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

  MatMulOption& FuseReLU(bool enable) {
    fuse_relu_ = enable;
    return *this;
  }
  MatMulOption& FuseRescale(int32_t out_shift, float multiplier) {
    rescale_ = FusionRescale{out_shift, multiplier};
    return *this;
  }
  // Float sums that are not finite are taken again in double, in order of k, where the device
  // has double: the exact sum rounded once rather than the infinity or NaN that float's partial
  // sums meet first. A double sum that is not finite, where a factor of one of its terms is
  // infinite or NaN, is the sum of those terms (the exact sum), not the NaN of an infinity
  // meeting partial sums that overflow to the other sign.
  MatMulOption& RetakeNonFiniteInDouble(bool enable) {
    retake_non_finite_ = enable;
    return *this;
  }

  bool transpose_a_;
  bool transpose_b_;
  float alpha_;
  float beta_;
  int32_t zero_point_a_ = 0;
  int32_t zero_point_b_ = 0;
  bool fuse_relu_ = false;
  bool retake_non_finite_ = false;
  std::optional<FusionRescale> rescale_;
};

}  // namespace mira
