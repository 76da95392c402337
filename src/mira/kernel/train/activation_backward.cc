/*
 * Defines the Create functions of the activation gradients, with one macro use for each. The
 * quoted string is the kernel's name, and the lists after it give the option, if there is one, and
 * the operands in the order of the declared parameters. Each operand stands for a TensorOption and
 * a Buffer. The order has to match the header, or the definition no longer belongs to a declared
 * function.
 */
#include "mira/kernel/train/activation_backward.h"

#include "mira/kernel/define_create.h"

namespace mira {

// In marks an input whose bytes grad_input may share exactly, InApart one that it must not share
// at all. Only GLUBackward uses InApart here, since writing one half's gradient in place would
// destroy values still needed for the other half.
MIRA_DEFINE_CREATE(ELUBackward, "ELUBackward", Opt(ELUBackwardOption), In(grad_output), In(input),
                   Out(grad_input))
MIRA_DEFINE_CREATE(GeLUBackward, "GeLUBackward", In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(GeLUTanhBackward, "GeLUTanhBackward", In(grad_output), In(input),
                   Out(grad_input))
MIRA_DEFINE_CREATE(GLUBackward, "GLUBackward", Opt(GLUBackwardOption), InApart(grad_output),
                   InApart(input), Out(grad_input))
MIRA_DEFINE_CREATE(HardSigmoidBackward, "HardSigmoidBackward", Opt(HardSigmoidBackwardOption),
                   In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(HardSwishBackward, "HardSwishBackward", In(grad_output), In(input),
                   Out(grad_input))
MIRA_DEFINE_CREATE(HardTanHBackward, "HardTanHBackward", Opt(HardTanHBackwardOption),
                   In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(LeakyReluBackward, "LeakyReluBackward", Opt(LeakyReluBackwardOption),
                   In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(LogitBackward, "LogitBackward", Opt(LogitBackwardOption), In(grad_output),
                   In(input), Out(grad_input))
MIRA_DEFINE_CREATE(LogSigmoidBackward, "LogSigmoidBackward", In(grad_output), In(input),
                   Out(grad_input))
MIRA_DEFINE_CREATE(MishBackward, "MishBackward", In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(ReLUBackward, "ReLUBackward", In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(SigmoidBackward, "SigmoidBackward", In(grad_output), In(output), Out(grad_input))
MIRA_DEFINE_CREATE(SiluBackward, "SiluBackward", In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(SReLUBackward, "SReLUBackward", In(grad_output), In(input), Out(grad_input))
MIRA_DEFINE_CREATE(SwishBackward, "SwishBackward", Opt(SwishBackwardOption), In(grad_output),
                   In(input), Out(grad_input))
MIRA_DEFINE_CREATE(TanHBackward, "TanHBackward", In(grad_output), In(output), Out(grad_input))
MIRA_DEFINE_CREATE(ThresholdBackward, "ThresholdBackward", Opt(ThresholdBackwardOption),
                   In(grad_output), In(input), Out(grad_input))

}  // namespace mira
