/*
 * Defines the Create functions of the normalisation gradients through macros that list the kernel
 * name, the option type and the operands in order. GroupNorm goes through the checked form, which
 * also names a function that tests the arguments. InApart marks inputs that no output may lie
 * over; In, used by the two softmax gradients, permits it.
 */
#include "mira/kernel/train/normalization_backward.h"

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"

namespace mira {
namespace {

// The gradient kernel neither guards the division nor checks the channels per group.
template <typename... Rest>
void CheckGroupNormBackward(const GroupNormBackwardOption& option, const TensorOption&,
                            const Buffer&, const TensorOption& input_option, const Rest&...) {
  // num_groups_ defaults to 0, so the count must be tested before the kernel divides by it. The
  // signature follows Create's operand order up to input; operands may be added after it, but not
  // before.
  detail::CheckNumGroups(option.num_groups_, input_option);
}

}  // namespace

// Each list must keep the operand order of the header's Create, here seven inputs and then three
// outputs.
MIRA_DEFINE_CREATE(BatchNormBackward, "BatchNormBackward", Opt(BatchNormBackwardOption),
                   InApart(grad_output), InApart(input), InApart(weight), InApart(running_mean),
                   InApart(running_var), InApart(save_mean), InApart(save_invstd), Out(grad_input),
                   Out(grad_weight), Out(grad_bias))
MIRA_DEFINE_CREATE_CHECKED(GroupNormBackward, "GroupNormBackward", CheckGroupNormBackward,
                           Opt(GroupNormBackwardOption), InApart(grad_output), InApart(input),
                           InApart(mean), InApart(rstd), InApart(weight), Out(grad_input),
                           Out(grad_weight), Out(grad_bias))
MIRA_DEFINE_CREATE(LayerNormBackward, "LayerNormBackward", Opt(LayerNormBackwardOption),
                   InApart(grad_output), InApart(input), InApart(mean), InApart(rstd),
                   InApart(weight), InApart(bias), Out(grad_input), Out(grad_weight),
                   Out(grad_bias))
MIRA_DEFINE_CREATE(LogSoftmaxBackward, "LogSoftmaxBackward", Opt(LogSoftmaxBackwardOption),
                   In(grad_output), In(output), Out(grad_input))
MIRA_DEFINE_CREATE(SoftmaxBackward, "SoftmaxBackward", Opt(SoftmaxBackwardOption), In(grad_output),
                   In(output), Out(grad_input))

}  // namespace mira
