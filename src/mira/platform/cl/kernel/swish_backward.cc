#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: the derivative of x * sigmoid(alpha * x); alpha is built into the
// program.
class SwishBackwardKernel final
    : public FlatGradientWith<SwishBackwardKernel, SwishBackwardOption> {
 public:
  static constexpr const char* kName = "SwishBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    return {{"test", FlatSources("swish_backward.cl"), "swish_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)},
             {"ALPHA", MakeFloatStr(option_.alpha_, 9)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), SwishBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, SwishBackwardKernel>(&SwishBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
