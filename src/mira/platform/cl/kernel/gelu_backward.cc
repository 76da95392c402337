#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: the derivative of x * Phi(x), Phi from the erf approximation.
class GeLUBackwardKernel final : public FlatGradientOf<GeLUBackwardKernel> {
 public:
  static constexpr const char* kName = "GeLUBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  Program GetProgram() const override {
    return {{"test", FlatSources("gelu_backward.cl"), "gelu_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), GeLUBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, GeLUBackwardKernel>(&GeLUBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
