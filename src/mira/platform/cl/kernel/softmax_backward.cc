/*
 * Supplies the OpenCL SoftmaxBackward operator with its program names and registers it during
 * static initialisation. The inherited AxisSoftmaxBackwardKernel checks the operands and builds
 * the unit.
 */
#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/kernel/softmax_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// g*y - y*sum(g*y) along the option's axis, from the gradient g and the softmax output y.
class SoftmaxBackwardKernel : public AxisSoftmaxBackwardKernel {
 public:
  // This Program has four fields, with no online slot as in the forward one, so long rows use the
  // ordinary row function. The gradient comes before the softmax output here and in the kernel
  // arguments.
  SoftmaxBackwardKernel(const SoftmaxBackwardOption& option, const TensorOption& grad_option,
                        const Buffer& grad_buffer, const TensorOption& src_option,
                        const Buffer& src_buffer, const TensorOption& output_option,
                        Buffer& output_buffer)
      : AxisSoftmaxBackwardKernel(
            "SoftmaxBackward",
            {"softmax_backward.cl", "softmax_backward_x", "softmax_backward", /*log=*/false},
            option.axis_, grad_option, grad_buffer, src_option, src_buffer, output_option,
            output_buffer) {}
};

namespace {

const bool mira_library_kernel_static_init_softmax_backward_ = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "SoftmaxBackward",
      WrapKernelCreator<KernelImpl, SoftmaxBackwardKernel>(&SoftmaxBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
