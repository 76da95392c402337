/*
 * Connects the device source mishbackward.cl to the shared flat-gradient base class and registers
 * the result with the CL module. The class supplies its name, its accepted types and a program
 * description, while the constructor is inherited from the base.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: the derivative of x * tanh(softplus(x)).
class MishBackwardKernel final : public FlatGradientOf<MishBackwardKernel> {
 public:
  static constexpr const char* kName = "MishBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kAny;
  using FlatGradientOf::FlatGradientOf;

 protected:
  Program GetProgram() const override {
    // Gradient, input and output each get their own type macro, so the source does not assume that
    // the three types agree.
    return {{"test", FlatSources("mishbackward.cl"), "mishbackward"},
            {{"DTYPE_GRAD", GetDataTypeCode(grad_option_.data_type_)},
             {"DTYPE_IN", GetDataTypeCode(input_option_.data_type_)},
             {"DTYPE_OUT", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), MishBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, MishBackwardKernel>(&MishBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
