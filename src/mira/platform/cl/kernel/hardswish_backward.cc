/*
 * Describes the OpenCL program that computes the HardSwish gradient and registers the kernel's
 * creator under its name during static initialization. The flat gradient base class takes the
 * program description from the override and supplies the rest of the kernel.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: 0 below -3, g * (2x + 3) / 6 up to 3, g above.
class HardSwishBackwardKernel final : public FlatGradientOf<HardSwishBackwardKernel> {
 public:
  static constexpr const char* kName = "HardSwishBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  Program GetProgram() const override {
    // The output's type is the single DTYPE of the program, and the last list stays empty because
    // the formula's bounds are not configurable.
    return {{"test", FlatSources("hardswish_backward.cl"), "hardswish_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), HardSwishBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, HardSwishBackwardKernel>(&HardSwishBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
