/*
 * Holds the scalar parameters of the activation gradients; the zero defaults are seldom what the
 * forward pass used, so set them explicitly.
 */
#pragma once

#include <cstdint>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct ELUBackwardOption : KernelOption {
  float alpha_ = 0.0f;
};

// axis_: the dimension the forward GLU split in halves.
struct GLUBackwardOption : KernelOption {
  int32_t axis_ = 0;
};

struct HardSigmoidBackwardOption : KernelOption {
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
};

// Both limits start at 0, which leaves no range between them where a gradient could pass.
struct HardTanHBackwardOption : KernelOption {
  float min_val_ = 0.0f;
  float max_val_ = 0.0f;
};

struct LeakyReluBackwardOption : KernelOption {
  float negative_slope_ = 0.0f;
};

struct LogitBackwardOption : KernelOption {
  float eps_ = 0.0f;
};

struct SwishBackwardOption : KernelOption {
  float alpha_ = 0.0f;
};

struct ThresholdBackwardOption : KernelOption {
  float threshold_ = 0.0f;
};

}  // namespace mira
