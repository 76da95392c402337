/*
 * Defines the Create functions of the normalisation operators, one macro line each. Every line
 * checks its operands, requests the kernel by the quoted name and then looks for forbidden
 * overlaps between outputs and inputs. The operand wrappers carry the aliasing rules, so changing
 * In to InApart or InFor changes which in-place calls are accepted, not the signature. Only the
 * two GroupNorm forms add a check of their own.
 */
#include "mira/kernel/base/normalization.h"

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"

namespace mira {
namespace {

// Receives every argument of the Create call but needs only the first two; the pack takes the
// rest, so one template serves both the form with four operands and the one with six.
template <typename... Rest>
void CheckGroupNorm(const GroupNormOption& option, const TensorOption& input_option,
                    const Rest&...) {
  detail::CheckNumGroups(option.num_groups_, input_option);
}

}  // namespace

// The operand order here must match the declaration in the header, because the parameter list is
// built from it.
MIRA_DEFINE_CREATE(BatchNorm, "BatchNorm", Opt(BatchNormOption), In(input), InApart(mean),
                   InApart(var), InApart(weight), InApart(bias), Out(output))
MIRA_DEFINE_CREATE(BatchNormTrain, "BatchNormTrain", Opt(BatchNormTrainOption),
                   InFor(input, output), InFor(mean, new_mean), InFor(var, new_var),
                   InApart(weight), InApart(bias), Out(output), Out(save_mean), Out(save_rstd),
                   Out(new_mean), Out(new_var))
MIRA_DEFINE_CREATE_CHECKED(GroupNorm, "GroupNorm", CheckGroupNorm, Opt(GroupNormOption), In(input),
                           InApart(weight), InApart(bias), Out(output))
MIRA_DEFINE_CREATE_CHECKED(GroupNorm, "GroupNormWithTraining", CheckGroupNorm, Opt(GroupNormOption),
                           InFor(input, output), InApart(weight), InApart(bias), Out(output),
                           Out(mean), Out(rstd))
MIRA_DEFINE_CREATE(InstanceNorm, "InstanceNorm", Opt(InstanceNormOption), In(input),
                   InApart(weight), InApart(bias), Out(output))
MIRA_DEFINE_CREATE(LayerNorm, "LayerNorm", Opt(LayerNormOption), In(input), InApart(weight),
                   InApart(bias), Out(output))
MIRA_DEFINE_CREATE(LayerNorm, "LayerNormWithTraining", Opt(LayerNormOption), InFor(input, output),
                   InApart(weight), InApart(bias), Out(output), Out(mean), Out(rstd))
MIRA_DEFINE_CREATE(RMSNorm, "RMSNorm", Opt(RMSNormOption), In(input), InApart(weight), Out(output))
MIRA_DEFINE_CREATE(Renorm, "Renorm", Opt(RenormOption), In(input), Out(output))
MIRA_DEFINE_CREATE(MaxNorm, "MaxNorm", Opt(MaxNormOption), In(input), OutHandle(output))
MIRA_DEFINE_CREATE(Softmax, "Softmax", Opt(SoftmaxOption), In(input), Out(output))

}  // namespace mira
