#pragma once

#include <cstdint>
#include <vector>

#include "mira/kernel/kernel_option.h"

namespace mira {

struct SelectBackwardOption : KernelOption {
  std::vector<int64_t> input_sizes_;
  int32_t dim_ = 0;
  int32_t index_ = 0;
};

// Position i of the gradient along dim_ goes to start_ + i * step_; end_ is carried only.
struct SliceBackwardOption : KernelOption {
  std::vector<int64_t> input_sizes_;
  int32_t dim_ = 0;
  int32_t start_ = 0;
  int32_t end_ = 0;
  int32_t step_ = 1;
};

}  // namespace mira
