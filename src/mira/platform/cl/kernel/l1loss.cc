/*
 * Computes the absolute-error loss by handing the program l1loss.cl, its function name and two
 * further settings to the shared element-wise loss base, which brings all other behaviour.
 */
#include "mira/kernel/train/loss.h"
#include "mira/platform/cl/kernel/loss_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Absolute differences |x - y|, or their mean or sum.
class L1LossKernel final : public ElementwiseLossOf<L1LossOption> {
 public:
  L1LossKernel(const L1LossOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& target_option, const Buffer& target,
               const TensorOption& output_option, Buffer& output)
      : ElementwiseLossOf("L1Loss", {"l1loss.cl", "l1loss", "IF_NONE", false}, option, input_option,
                          input, target_option, target, output_option, output) {}
};

namespace {

// The lambda runs once during static initialisation; the constant exists for that side effect, and
// true is merely its value.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "L1Loss",
                        WrapKernelCreator<KernelImpl, L1LossKernel>(&L1Loss::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
