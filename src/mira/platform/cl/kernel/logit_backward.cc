/*
 * Describes the logit gradient to the shared flat gradient base and registers its creator with the
 * OpenCL module during static initialisation. The base holds the operands and the option that
 * GetProgram reads.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the logit: g / (x * (1 - x)) where eps <= x <= 1 - eps, else 0.
class LogitBackwardKernel final
    : public FlatGradientWith<LogitBackwardKernel, LogitBackwardOption> {
 public:
  static constexpr const char* kName = "LogitBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kAny;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    // Input, gradient and output each define their own type, in line with kAny. The values are the
    // two ends of the valid interval, so eps 0.1 passes 0.1 and 0.9.
    return {{"logit_backward", FlatSources("logit_backward.cl"), "LogitBackward"},
            {{"DTYPE", GetDataTypeCode(input_option_.data_type_)},
             {"GRAD_DTYPE", GetDataTypeCode(grad_option_.data_type_)},
             {"OUT_DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {option_.eps_, 1.0f - option_.eps_}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), LogitBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, LogitBackwardKernel>(&LogitBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
