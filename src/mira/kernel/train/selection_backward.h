#pragma once

#include <memory>

#include "mira/kernel/operator.h"
#include "mira/kernel/train/selection_backward_option.h"

namespace mira {

// Aliasing: both write zeros over grad_input before they copy grad_output into it, so grad_input
// may not be grad_output, even where the two have the same bytes; an output sharing some bytes
// with grad_output is refused.

// Both write zeros outside the selected index or slice of grad_input.
struct SelectBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SelectBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

struct SliceBackward {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const SliceBackwardOption& option,
                       const TensorOption& grad_output_option, const Buffer& grad_output,
                       const TensorOption& grad_input_option, Buffer& grad_input);
};

}  // namespace mira
