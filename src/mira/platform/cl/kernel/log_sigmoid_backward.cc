/*
 * Describes the log-sigmoid gradient to the shared flat gradient base and registers its creator
 * with the OpenCL module during static initialisation.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g * (1 - sigmoid(x)).
class LogSigmoidBackwardKernel final : public FlatGradientOf<LogSigmoidBackwardKernel> {
 public:
  static constexpr const char* kName = "LogSigmoidBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  Program GetProgram() const override {
    // One DTYPE, taken from the output, serves the whole program, so kTypes must stay kSame. The
    // last list is empty because the formula has no parameter.
    return {{"test", FlatSources("log_sigmoid_backward.cl"), "log_sigmoid_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), LogSigmoidBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, LogSigmoidBackwardKernel>(&LogSigmoidBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
