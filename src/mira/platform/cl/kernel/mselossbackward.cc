/*
 * Describes the gradient of the squared-error loss to the shared elementwise gradient base and
 * registers it with the CL module; the class itself only forwards its arguments.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Gradient of the squared difference: 2 (x - y) g, over n for the mean.
class MseLossBackwardKernel final : public ElementwiseLossGradOf<MseLossBackwardOption> {
 public:
  // The 2.0f is the factor from differentiating the square. With x = 3, y = 1 and g = 0.5 the
  // gradient is 2 * 2 * 0.5 = 2, and for a mean over 4 elements it is 0.5.
  MseLossBackwardKernel(const MseLossBackwardOption& option, const TensorOption& grad_option,
                        const Buffer& grad, const TensorOption& input_option, const Buffer& input,
                        const TensorOption& target_option, const Buffer& target,
                        const TensorOption& output_option, Buffer& output)
      : ElementwiseLossGradOf("MseLossBackward", {"mselossbackward.cl", "IS_NONE", 2.0f, false},
                              option, grad_option, grad, input_option, input, target_option, target,
                              output_option, output) {}
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "MseLossBackward",
      WrapKernelCreator<KernelImpl, MseLossBackwardKernel>(&MseLossBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
