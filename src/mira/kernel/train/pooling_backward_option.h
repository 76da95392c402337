#pragma once

#include <vector>

#include "mira/kernel/kernel_option.h"
#include "mira/kernel/nn/pooling_option.h"

namespace mira {

struct AvgPool2DBackwardOption : AvgPool2DFields {};
struct AvgPool3DBackwardOption : AvgPool3DFields {};
struct MaxPool2DWithIndicesBackwardOption : MaxPool2DFields {};
struct MaxPool3DWithIndicesBackwardOption : MaxPool3DFields {};

// Forward scale factors (height, width); empty derives them from the operands.
struct UpsampleNearest2dBackwardOption : KernelOption {
  std::vector<float> scales_;
};

}  // namespace mira
