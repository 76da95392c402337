/*
 * Describes the SReLU gradient program to the shared flat-gradient base and registers the kernel.
 * The base takes the name, type rule and program from this class; no launch code is needed here.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: 2 * g * x where x > 0, else 0.
class SReLUBackwardKernel final : public FlatGradientOf<SReLUBackwardKernel> {
 public:
  static constexpr const char* kName = "SReLUBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  // Only the output's element type is passed to the program. By the formula above, g = 3 and x = 2
  // give 12, and x = 0 gives 0.
  Program GetProgram() const override {
    return {{"test", FlatSources("srelu_backward.cl"), "srelu_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), SReLUBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, SReLUBackwardKernel>(&SReLUBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
