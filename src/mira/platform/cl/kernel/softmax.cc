/*
 * Supplies the OpenCL Softmax operator with its program names and registers it. Operand checks,
 * layout choice and launch are inherited from AxisSoftmaxKernel, so a change there also reaches
 * log-softmax.
 */
#include "mira/kernel/base/normalization.h"
#include "mira/platform/cl/kernel/softmax_layout.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// exp(x - max) / sum exp(x - max) along the option's axis.
class SoftmaxKernel : public AxisSoftmaxKernel {
 public:
  // The braces fill Program by position: source, row, online and general function, then the log
  // flag; swapping two names still compiles.
  SoftmaxKernel(const SoftmaxOption& option, const TensorOption& input_option,
                const Buffer& input_buffer, const TensorOption& output_option,
                Buffer& output_buffer)
      : AxisSoftmaxKernel("Softmax",
                          {"softmax.cl", "softmax_x", "softmax_x_online", "softmax",
                           /*log=*/false},
                          option.axis_, input_option, input_buffer, output_option, output_buffer) {}
};

namespace {

// Runs during static initialisation, so ClModule::singleton() must already work then.
const bool mira_library_kernel_static_init_softmax_ = [] {
  RegisterKernelCreator(ClModule::singleton(), "Softmax",
                        WrapKernelCreator<KernelImpl, SoftmaxKernel>(&Softmax::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
