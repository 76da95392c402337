/*
 * Describes the TanH gradient program to the shared flat-gradient base and registers the kernel.
 * Unlike SReLU's gradient, it works from the forward result, not the forward input.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g * (1 - y * y), from the forward result y.
class TanHBackwardKernel final : public FlatGradientOf<TanHBackwardKernel> {
 public:
  static constexpr const char* kName = "TanHBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  // One element type, the output's, is built into the program. By the formula above, g = 2 and y =
  // 0.5 give 2 * 0.75 = 1.5.
  Program GetProgram() const override {
    return {{"test", FlatSources("tanh_backward.cl"), "tanh_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), TanHBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, TanHBackwardKernel>(&TanHBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
