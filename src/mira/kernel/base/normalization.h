#pragma once

#include <memory>

#include "mira/kernel/base/normalization_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: the output may be the input (the same bytes, laid out alike): each row or channel
// is read before it is written. Mean, var, weight and bias are read for every row or channel and
// no output may be them, except that BatchNormTrain's new_mean may be its mean and new_var its
// var (the running statistics updated in place); no other output of BatchNormTrain,
// GroupNormWithTraining or LayerNormWithTraining may be their input. MaxNorm's output counts as
// written. An output sharing some bytes with an input is refused.

struct BatchNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BatchNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& mean_option, const Buffer& mean,
                       const TensorOption& var_option, const Buffer& var,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output);
};

struct BatchNormTrain {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const BatchNormTrainOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& mean_option, const Buffer& mean,
                       const TensorOption& var_option, const Buffer& var,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& save_mean_option, Buffer& save_mean,
                       const TensorOption& save_rstd_option, Buffer& save_rstd,
                       const TensorOption& new_mean_option, Buffer& new_mean,
                       const TensorOption& new_var_option, Buffer& new_var);
};

// Weight and bias may be empty; so may mean and rstd of the training form ("WithTraining").
struct GroupNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GroupNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const GroupNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& mean_option, Buffer& mean,
                       const TensorOption& rstd_option, Buffer& rstd);
};

struct InstanceNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const InstanceNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output);
};

// The form with mean and rstd asks for "LayerNormWithTraining".
struct LayerNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LayerNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LayerNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& mean_option, Buffer& mean,
                       const TensorOption& rstd_option, Buffer& rstd);
};

struct RMSNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RMSNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& weight_option, const Buffer& weight,
                       const TensorOption& output_option, Buffer& output);
};

struct Renorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const RenormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// Rows of input above max_norm_ are written scaled into output, which is passed as a const
// handle and written through it; the others are not written (in place they keep their values).
struct MaxNorm {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MaxNormOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, const Buffer& output);
};

struct Softmax {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SoftmaxOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
