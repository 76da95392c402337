/*
 * Describes the OpenCL program that computes the HardTanh gradient with configurable bounds and
 * registers its creator during static initialization. The base class keeps the option and the
 * operand descriptions that the override reads.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g strictly between the bounds, else 0.
class HardTanHBackwardKernel final
    : public FlatGradientWith<HardTanHBackwardKernel, HardTanHBackwardOption> {
 public:
  static constexpr const char* kName = "HardTanHBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kAny;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    // Gradient, input and output get a type macro each, so their types may differ. The bounds go
    // in the separate last list as values and do not become type macros.
    return {{"test", FlatSources("hardtanh_backward.cl"), "hardtanh_backward"},
            {{"GRAD_DTYPE", GetDataTypeCode(grad_option_.data_type_)},
             {"IN_DTYPE", GetDataTypeCode(input_option_.data_type_)},
             {"OUT_DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {option_.min_val_, option_.max_val_}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), HardTanHBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, HardTanHBackwardKernel>(&HardTanHBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
