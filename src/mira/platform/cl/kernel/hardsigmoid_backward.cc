#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g * alpha strictly between the inputs where alpha * x + beta is 0 and
// 1, else 0.
class HardSigmoidBackwardKernel final
    : public FlatGradientWith<HardSigmoidBackwardKernel, HardSigmoidBackwardOption> {
 public:
  static constexpr const char* kName = "HardSigmoidBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kAny;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    // The inputs at which alpha * x + beta reaches 0 and 1.
    const float min_val = -option_.beta_ / option_.alpha_;
    const float max_val = (1.0f - option_.beta_) / option_.alpha_;
    return {{"test", FlatSources("hardsigmoid_backward.cl"), "hardsigmoid_backward"},
            {{"GRAD_DTYPE", GetDataTypeCode(grad_option_.data_type_)},
             {"IN_DTYPE", GetDataTypeCode(input_option_.data_type_)},
             {"OUT_DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {option_.alpha_, min_val, max_val}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), HardSigmoidBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, HardSigmoidBackwardKernel>(&HardSigmoidBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
