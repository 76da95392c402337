/*
 * Defines the Create functions of the select and slice gradients, which place grad_output into a
 * zeroed tensor of the forward input's shape. The checks compare the option with input_sizes_ and
 * throw std::out_of_range, because the kernels would otherwise write outside grad_input.
 */
#include "mira/kernel/train/selection_backward.h"

#include <cstdint>
#include <stdexcept>

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"
#include "mira/util.h"

namespace mira {
namespace {

// The kernels write at the option's positions of grad_input without bounds of their own.

template <typename... Rest>
void CheckSelectBackward(const SelectBackwardOption& option, const Rest&...) {
  // dim_ goes through GetRealAxis here, but index_ is not wrapped: -1 is refused, so callers must
  // resolve it first.
  const int32_t dim = GetRealAxis(option.dim_, option.input_sizes_.size());
  const int64_t size = option.input_sizes_[dim];
  if (option.index_ < 0 || option.index_ >= size) {
    throw std::out_of_range(MakeMessage("SelectBackward index ", option.index_,
                                        " out of range, the dimension size is ", size));
  }
}

template <typename... Rest>
void CheckSliceBackward(const SliceBackwardOption& option, const TensorOption& grad_output_option,
                        const Rest&...) {
  const size_t rank = option.input_sizes_.size();
  // With rank 0 every dim_ fails, so input_sizes_ is not indexed while empty.
  if (option.dim_ < 0 || static_cast<size_t>(option.dim_) >= rank) {
    throw std::out_of_range(MakeMessage("SliceBackward dim ", option.dim_,
                                        " out of range, the max dimension is ", rank));
  }
  if (option.start_ < 0 || option.step_ < 1) {
    throw std::out_of_range(MakeMessage("SliceBackward start ", option.start_, " and step ",
                                        option.step_, " must be non-negative and positive"));
  }
  // The reach comes from the gradient's extent, not from end_. Start 1, step 3 and length 4 give
  // last = 1 + 3 * 3 = 10, which needs a size of at least 11.
  const int64_t length = detail::ExtentAt(grad_output_option, option.dim_);
  const int64_t last = option.start_ + (length - 1) * static_cast<int64_t>(option.step_);
  const int64_t size = option.input_sizes_[option.dim_];
  // An empty gradient writes nothing, so it passes whatever start_ is.
  if (length > 0 && last >= size) {
    throw std::out_of_range(MakeMessage("SliceBackward slice reaches position ", last,
                                        ", out of range, the dimension size is ", size));
  }
}

}  // namespace

MIRA_DEFINE_CREATE_CHECKED(SelectBackward, "SelectBackward", CheckSelectBackward,
                           Opt(SelectBackwardOption), InApart(grad_output), Out(grad_input))
MIRA_DEFINE_CREATE_CHECKED(SliceBackward, "SliceBackward", CheckSliceBackward,
                           Opt(SliceBackwardOption), InApart(grad_output), Out(grad_input))

}  // namespace mira
