/*
 * Describes the squared-error loss to the shared elementwise loss base and registers it with the
 * CL module. The constructor hands over the program description, the option and the operands, and
 * the class adds no behaviour of its own.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Squared differences (x - y)^2, or their mean or sum.
class MseLossKernel final : public ElementwiseLossOf<MseLossOption> {
 public:
  // The macro name is IF_NONE here but IS_NONE in the gradient kernel, so the two descriptions
  // cannot be swapped.
  MseLossKernel(const MseLossOption& option, const TensorOption& input_option, const Buffer& input,
                const TensorOption& target_option, const Buffer& target,
                const TensorOption& output_option, Buffer& output)
      : ElementwiseLossOf("MseLoss", {"mseloss.cl", "mseloss", "IF_NONE", false}, option,
                          input_option, input, target_option, target, output_option, output) {}
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "MseLoss",
                        WrapKernelCreator<KernelImpl, MseLossKernel>(&MseLoss::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
