#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct BatchNormBackwardOption : KernelOption {
  BatchNormBackwardOption(double eps, bool train) : eps_(eps), train_(train) {}

  double eps_;
  // true: from the saved batch statistics; false: from the running statistics and eps_.
  bool train_;
};

struct GroupNormBackwardOption : KernelOption {
  int32_t num_groups_ = 0;
};

// An empty axes_ means the last axis alone.
struct LayerNormBackwardOption : KernelOption {
  explicit LayerNormBackwardOption(const std::vector<int32_t>& axes) : axes_(axes) {}

  std::vector<int32_t> axes_;
};

struct LogSoftmaxBackwardOption : KernelOption {
  int32_t axis_ = 0;
};

struct SoftmaxBackwardOption : KernelOption {
  int32_t axis_ = 0;
};

}  // namespace mira
