/*
 * Makes the soft margin loss available to ClModule; the class only hands its settings and operands
 * to the shared elementwise loss base, which does the work.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// log(1 + exp(-y x)) per element, or their mean or sum.
class SoftMarginLossKernel final : public ElementwiseLossOf<SoftMarginLossOption> {
 public:
  // The braces name the program source, the kernel function in it and the define tied to the
  // unreduced case.
  SoftMarginLossKernel(const SoftMarginLossOption& option, const TensorOption& input_option,
                       const Buffer& input, const TensorOption& target_option, const Buffer& target,
                       const TensorOption& output_option, Buffer& output)
      : ElementwiseLossOf(
            "SoftMarginLoss", {"softmarginloss.cl", "softmarginloss", "USE_REDUCTION_NONE", true},
            option, input_option, input, target_option, target, output_option, output) {}
};

namespace {

// Initialising this constant performs the registration, so no explicit call is needed.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "SoftMarginLoss",
      WrapKernelCreator<KernelImpl, SoftMarginLossKernel>(&SoftMarginLoss::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
