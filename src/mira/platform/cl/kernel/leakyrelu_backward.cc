/*
 * Describes the leaky ReLU gradient to the shared flat gradient base and registers its creator
 * with the OpenCL module during static initialisation. The class adds a name, a type rule and
 * GetProgram, which reads the operand options held by the base.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g where x > 0, g * negative_slope elsewhere.
class LeakyReluBackwardKernel final
    : public FlatGradientWith<LeakyReluBackwardKernel, LeakyReluBackwardOption> {
 public:
  static constexpr const char* kName = "LeakyReluBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSameSize;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    // Each of the three tensors defines its own type code. The slope travels in the last list,
    // apart from those definitions.
    return {{"test", FlatSources("leakyrelu_backward.cl"), "leakyrelu_backward"},
            {{"DGRAD_TYPE", GetDataTypeCode(grad_option_.data_type_)},
             {"DIN_TYPE", GetDataTypeCode(input_option_.data_type_)},
             {"DOUT_TYPE", GetDataTypeCode(output_option_.data_type_)}},
            {option_.negative_slope_}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), LeakyReluBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, LeakyReluBackwardKernel>(&LeakyReluBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
