#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/train/normalization_backward_option.h"

namespace mira {

// Aliasing: SoftmaxBackward's and LogSoftmaxBackward's grad_input may be grad_output or output
// (the same bytes, laid out alike): each row is summed before it is written. The BatchNorm,
// GroupNorm and LayerNorm gradients read every input across rows or channels (grad_weight and
// grad_bias sum grad_output and the input) and refuse any output over any input, by name. An
// output sharing some bytes with an input is refused.

// The normalisation gradients skip every output whose buffer is empty.
struct BatchNormBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BatchNormBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& running_mean_option, const Buffer& running_mean,
                       const TensorOption& running_var_option, const Buffer& running_var,
                       const TensorOption& save_mean_option, const Buffer& save_mean,
                       const TensorOption& save_invstd_option, const Buffer& save_invstd,
                       const TensorOption& grad_input_option, Buffer& grad_input,
                       const TensorOption& grad_weight_option, Buffer& grad_weight,
                       const TensorOption& grad_bias_option, Buffer& grad_bias);
};

struct GroupNormBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GroupNormBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& mean_option, const Buffer& mean,
                       const TensorOption& rstd_option, const Buffer& rstd,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& grad_input_option, Buffer& grad_input,
                       const TensorOption& grad_weight_option, Buffer& grad_weight,
                       const TensorOption& grad_bias_option, Buffer& grad_bias);
};

struct LayerNormBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LayerNormBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& mean_option, const Buffer& mean,
                       const TensorOption& rstd_option, const Buffer& rstd,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& grad_input_option, Buffer& grad_input,
                       const TensorOption& grad_weight_option, Buffer& grad_weight,
                       const TensorOption& grad_bias_option, Buffer& grad_bias);
};

struct LogSoftmaxBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LogSoftmaxBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& output_option, const Buffer& output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct SoftmaxBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SoftmaxBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& output_option, const Buffer& output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

}  // namespace mira
