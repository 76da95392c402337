/*
 * Configures the shared axis softmax gradient kernel for the logarithmic form and registers it.
 * The constructor forwards the program description, the axis and three operands to the base, which
 * does the rest.
 */
#include "mira/kernel/train/normalization_backward.h"
#include "mira/platform/cl/kernel/softmax_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// g - exp(z)*sum(g) along the option's axis, from the gradient g and the log-softmax output z.
class LogSoftmaxBackwardKernel : public AxisSoftmaxBackwardKernel {
 public:
  // The source operand is the forward output z, not the forward input, so exp(z) is already the
  // softmax. With g = {1, 0} and both z equal to ln 0.5, the result is {0.5, -0.5}.
  LogSoftmaxBackwardKernel(const LogSoftmaxBackwardOption& option, const TensorOption& grad_option,
                           const Buffer& grad_buffer, const TensorOption& src_option,
                           const Buffer& src_buffer, const TensorOption& output_option,
                           Buffer& output_buffer)
      : AxisSoftmaxBackwardKernel("LogSoftmaxBackward",
                                  {"log_softmax_backward.cl", "log_softmax_backward_x",
                                   "log_softmax_backward", /*log=*/true},
                                  option.axis_, grad_option, grad_buffer, src_option, src_buffer,
                                  output_option, output_buffer) {}
};

namespace {

const bool mira_library_kernel_static_init_log_softmax_backward_ = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "LogSoftmaxBackward",
      WrapKernelCreator<KernelImpl, LogSoftmaxBackwardKernel>(&LogSoftmaxBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
