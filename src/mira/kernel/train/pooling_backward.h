/*
 * Declares factories for kernels that carry the gradient of a pooling or nearest-upsampling result
 * back to its input. grad_output has the shape of the forward result and grad_input that of the
 * forward input. The forward values are not operands: the max forms learn from indices where each
 * maximum lay, and the others work from shapes and options.
 */
#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/train/pooling_backward_option.h"

namespace mira {

// Aliasing: grad_output (and the max forms' indices) are read across windows, so grad_input may
// share no byte with them.

struct AdaptiveAvgPool2DBackward {
  // Windows follow from the two extents. By the usual rule, input length 5 and output length 3
  // give [0,2), [1,4) and [3,5), so input positions 1 and 3 gather from two windows.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// Create has the same signature as the 2D form, so the compiler will not catch a mix-up.
struct AdaptiveAvgPool3DBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const TensorOption& grad_output_option,
                       const Buffer& grad_output, const TensorOption& grad_input_option,
                       Buffer& grad_input);
};

// An average spreads its gradient evenly: 8 over a 2 x 2 window gives 2 to each input.
struct AvgPool2DBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const AvgPool2DBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct AvgPool3DBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const AvgPool3DBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct MaxPool2DWithIndicesBackward {
  // indices must come from the forward pass over the same input. A window with gradient 8 adds all
  // of it at its recorded position and nothing elsewhere.
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const MaxPool2DWithIndicesBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& indices_option, const Buffer& indices,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct MaxPool3DWithIndicesBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const MaxPool3DWithIndicesBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& indices_option, const Buffer& indices,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

// Each input gathers the outputs copied from it: at scale 2 x 2, gradients 1, 2, 3 and 4 sum to
// 10.
struct UpsampleNearest2dBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue,
                       const UpsampleNearest2dBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

}  // namespace mira
