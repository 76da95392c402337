/*
 * Describes the SiLU gradient as an elementwise kernel, with FlatGradientOf as the base that takes
 * its name, type rule and program.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: the derivative of x * sigmoid(x).
class SiluBackwardKernel final : public FlatGradientOf<SiluBackwardKernel> {
 public:
  static constexpr const char* kName = "SiluBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  // The output's type stands for the operands' under the kSame rule. With s = sigmoid(x) the
  // derivative is s + x * s * (1 - s), which is 0.5 at x = 0.
  Program GetProgram() const override {
    return {{"generic", FlatSources("silu_backward.cl"), "silu_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), SiluBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, SiluBackwardKernel>(&SiluBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
