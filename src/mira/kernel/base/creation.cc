/*
 * Defines the Create functions of the creation kernels, one macro line for each, giving the
 * struct, the kernel name and the operands in the order of the declared parameters. The kernel
 * name can differ from the struct's, as with Rand and "RandUniform". RandPerm alone adds a check
 * of its own, for its scratch tensors.
 */
#include "mira/kernel/base/creation.h"

#include "mira/kernel/define_create.h"
#include "mira/kernel/operand_check.h"

namespace mira {
namespace {

void CheckRandPermScratch(const TensorOption&, const Buffer&,
                          const TensorOption& temp_indices_option, const Buffer&,
                          const TensorOption& temp_option, const Buffer&,
                          const TensorOption& output_option, const Buffer&) {
  // The output's size sets the scratch length: 5 elements need 8, and 1 needs 2.
  detail::CheckFlatSortScratch("RandPerm", output_option.size(), temp_indices_option, temp_option);
}

}  // namespace

MIRA_DEFINE_CREATE(ARange, "ARange", Opt(ARangeOption), Out(output))
MIRA_DEFINE_CREATE(Linspace, "Linspace", Opt(LinspaceOption), Out(output))
MIRA_DEFINE_CREATE(Eye, "Eye", Opt(EyeOption), Out(output))
MIRA_DEFINE_CREATE(Rand, "RandUniform", Opt(RandOption), Out(output))
MIRA_DEFINE_CREATE(RandInt, "RandIntUniform", Opt(RandIntOption), Out(output))
MIRA_DEFINE_CREATE(RandN, "RandNormal", Opt(RandNOption), Out(output))
MIRA_DEFINE_CREATE(LogNormal, "LogNormal", Opt(LogNormalOption), Out(output))
MIRA_DEFINE_CREATE(Exponential, "Exponential", Opt(ExponentialOption), Out(output))
MIRA_DEFINE_CREATE(Bernoulli, "Bernoulli", Opt(BernoulliOption), In(input), Out(output))
MIRA_DEFINE_CREATE_CHECKED(RandPerm, "RandPerm", CheckRandPermScratch, InApartRef(keys),
                           Out(temp_indices), Out(temp), Out(output))

}  // namespace mira
