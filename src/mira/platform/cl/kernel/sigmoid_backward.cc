/*
 * Describes the sigmoid gradient as an elementwise kernel: the class supplies a name, a type rule
 * and a program to FlatGradientOf, and the file registers it.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g * y * (1 - y), from the forward result y.
class SigmoidBackwardKernel final : public FlatGradientOf<SigmoidBackwardKernel> {
 public:
  static constexpr const char* kName = "SigmoidBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  // One DTYPE is enough because kTypes asks for a single shared type. A gradient of 2 at y = 0.5
  // gives 2 * 0.5 * 0.5 = 0.5.
  Program GetProgram() const override {
    return {{"test", FlatSources("sigmoid_backward.cl"), "sigmoid_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), SigmoidBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, SigmoidBackwardKernel>(&SigmoidBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
