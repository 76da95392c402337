/*
 * Makes the gradient of the soft margin loss available to ClModule; the class is a thin set of
 * settings over the shared loss gradient base.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Gradient of the soft margin loss: y g (sigmoid(y x) - 1), over n for the mean.
class SoftMarginLossBackwardKernel final
    : public ElementwiseLossGradOf<SoftMarginLossBackwardOption> {
 public:
  // Operands go to the base in the order grad, input, target, output. By the formula above, x = 0,
  // y = 1 and g = 1 give 1 * (0.5 - 1) = -0.5 before any division by n.
  SoftMarginLossBackwardKernel(const SoftMarginLossBackwardOption& option,
                               const TensorOption& grad_option, const Buffer& grad,
                               const TensorOption& input_option, const Buffer& input,
                               const TensorOption& target_option, const Buffer& target,
                               const TensorOption& output_option, Buffer& output)
      : ElementwiseLossGradOf("SoftMarginLossBackward",
                              {"softmarginlossbackward.cl", "USE_REDUCTION_NONE", 1.0f, true},
                              option, grad_option, grad, input_option, input, target_option, target,
                              output_option, output) {}
};

namespace {

// Registered under its own key, separate from the forward loss, when this constant is initialised.
const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "SoftMarginLossBackward",
      WrapKernelCreator<KernelImpl, SoftMarginLossBackwardKernel>(&SoftMarginLossBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
