/*
 * Supplies the program and registration for the tanh-form gradient, leaving operands, checks and
 * launch to the shared FlatGradientOf base.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the tanh form of the activation, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))).
class GeLUTanhBackwardKernel final : public FlatGradientOf<GeLUTanhBackwardKernel> {
 public:
  static constexpr const char* kName = "GeLUTanhBackward";
  // GetProgram passes a single DTYPE, taken from the output, so operands of differing types could
  // not be described to the program.
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  Program GetProgram() const override {
    return {{"test", FlatSources("gelu_tanh_backward.cl"), "gelu_tanh_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  // Registering through kName keeps the lookup name and the class constant from drifting apart.
  RegisterKernelCreator(
      ClModule::singleton(), GeLUTanhBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, GeLUTanhBackwardKernel>(&GeLUTanhBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
