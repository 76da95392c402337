#include "mira/kernel/base/normalization.h"

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"

namespace mira {
namespace {

template <typename... Rest>
void CheckGroupNorm(const GroupNormOption& option, const TensorOption& input_option,
                    const Rest&...) {
  detail::CheckNumGroups(option.num_groups_, input_option);
}

}  // namespace

MIRA_DEFINE_CREATE(BatchNorm, "BatchNorm", Opt(BatchNormOption), In(input), In(mean), In(var),
                   In(weight), In(bias), Out(output))
MIRA_DEFINE_CREATE(BatchNormTrain, "BatchNormTrain", Opt(BatchNormTrainOption), In(input), In(mean),
                   In(var), In(weight), In(bias), Out(output), Out(save_mean), Out(save_rstd),
                   Out(new_mean), Out(new_var))
MIRA_DEFINE_CREATE_CHECKED(GroupNorm, "GroupNorm", CheckGroupNorm, Opt(GroupNormOption), In(input),
                           In(weight), In(bias), Out(output))
MIRA_DEFINE_CREATE_CHECKED(GroupNorm, "GroupNormWithTraining", CheckGroupNorm, Opt(GroupNormOption),
                           In(input), In(weight), In(bias), Out(output), Out(mean), Out(rstd))
MIRA_DEFINE_CREATE(InstanceNorm, "InstanceNorm", Opt(InstanceNormOption), In(input), In(weight),
                   In(bias), Out(output))
MIRA_DEFINE_CREATE(LayerNorm, "LayerNorm", Opt(LayerNormOption), In(input), In(weight), In(bias),
                   Out(output))
MIRA_DEFINE_CREATE(LayerNorm, "LayerNormWithTraining", Opt(LayerNormOption), In(input), In(weight),
                   In(bias), Out(output), Out(mean), Out(rstd))
MIRA_DEFINE_CREATE(RMSNorm, "RMSNorm", Opt(RMSNormOption), In(input), In(weight), Out(output))
MIRA_DEFINE_CREATE(Renorm, "Renorm", Opt(RenormOption), In(input), Out(output))
MIRA_DEFINE_CREATE(MaxNorm, "MaxNorm", Opt(MaxNormOption), In(input), In(output))
MIRA_DEFINE_CREATE(Softmax, "Softmax", Opt(SoftmaxOption), In(input), Out(output))

}  // namespace mira
