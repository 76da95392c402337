#pragma once

#include <memory>

#include "mira/kernel/nn/nn_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: DropoutTrain's and LogSoftmax's output may be the input (the same bytes, laid out
// alike). Pad refuses it by name: it moves elements to other places, even where the padding
// keeps the shape. An output sharing some bytes with an input is refused.

// mask receives one byte per element: 1 kept, 0 zeroed.
struct DropoutTrain {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const DropoutTrainOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output,
                       const TensorOption& mask_option, Buffer& mask);
};

struct LogSoftmax {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const LogSoftmaxOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

// kConstant needs option.value_.
struct Pad {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const PadOption& option,
                       const TensorOption& input_option, const Buffer& input,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
