/*
 * Configures the shared axis softmax kernel for the logarithmic form and registers it. The
 * constructor only forwards a program description, the axis and the operands, so the remaining
 * behaviour comes from the base.
 */
#include "mira/kernel/nn/nn.h"
#include "mira/platform/cl/kernel/softmax_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// (x - max) - log sum exp(x - max) along the option's axis.
class LogSoftmaxKernel : public AxisSoftmaxKernel {
 public:
  LogSoftmaxKernel(const LogSoftmaxOption& option, const TensorOption& input_option,
                   const Buffer& input_buffer, const TensorOption& output_option,
                   Buffer& output_buffer)
      : AxisSoftmaxKernel("LogSoftmax",
                          {"logsoftmax.cl", "logsoftmax_x", nullptr, "logsoftmax", /*log=*/true},
                          option.axis_, input_option, input_buffer, output_option, output_buffer) {}
};

namespace {

// The constant exists for its initialiser, which registers the creator before any lookup made from
// main.
const bool mira_library_kernel_static_init_logsoftmax_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "LogSoftmax",
                        WrapKernelCreator<KernelImpl, LogSoftmaxKernel>(&LogSoftmax::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
