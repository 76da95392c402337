#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct BatchNormOption : KernelOption {
  // Double so that float64 programs take eps exactly; float programs round it to float.
  explicit BatchNormOption(double eps) : eps_(eps) {}

  double eps_;
};

struct BatchNormTrainOption : KernelOption {
  BatchNormTrainOption(double eps, double momentum) : eps_(eps), momentum_(momentum) {}

  double eps_;
  double momentum_;
};

struct GroupNormOption : KernelOption {
  int32_t num_groups_ = 0;
  float eps_ = 0.0f;
};

struct InstanceNormOption : KernelOption {
  float eps_ = 0.0f;
};

// An empty axes_ normalises the last axis. eps_ is double for the reason BatchNormOption gives.
struct LayerNormOption : KernelOption {
  LayerNormOption(const std::vector<int32_t>& axes, double eps) : axes_(axes), eps_(eps) {}

  std::vector<int32_t> axes_;
  double eps_;
};

struct RMSNormOption : KernelOption {
  float eps_ = 0.0f;
};

struct RenormOption : KernelOption {
  float p_ = 0.0f;
  int32_t dim_ = 0;
  float max_norm_ = 0.0f;
};

struct MaxNormOption : KernelOption {
  float max_norm_ = 0.0f;
  float p_ = 0.0f;
};

struct SoftmaxOption : KernelOption {
  explicit SoftmaxOption(int32_t axis) : axis_(axis) {}

  int32_t axis_;
};

}  // namespace mira
