#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/tensorcore/encoded_option.h"

namespace mira {

// Encoded tensor-core operations; no backend registers their kernels yet.
struct EncodedConv2D {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedConv2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedConv2DOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& second_input_option, const Buffer& second_input,
                       const TensorOption& output_option, Buffer& output);
};

struct EncodedMatMul {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const EncodedMatMulOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& coef_option, const Buffer& coef,
                       const TensorOption& coef_offsets_option, const Buffer& coef_offsets,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
