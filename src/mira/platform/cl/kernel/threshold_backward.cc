/*
 * Supplies the program for the gradient of the threshold activation and registers its creator with
 * the CL module. The class only names its kernel, its type rule and its program; construction is
 * inherited from FlatGradientWith.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: 0 where x <= threshold, else g.
class ThresholdBackwardKernel final
    : public FlatGradientWith<ThresholdBackwardKernel, ThresholdBackwardOption> {
 public:
  static constexpr const char* kName = "ThresholdBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientWith::FlatGradientWith;

 protected:
  // The groups are the program with its entry point, the type definition, and the scalars; the
  // threshold stays out of the definitions.
  Program GetProgram() const override {
    return {{"test", FlatSources("threshold_backward.cl"), "threshold_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {option_.threshold_}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), ThresholdBackwardKernel::kName,
      WrapKernelCreator<KernelImpl, ThresholdBackwardKernel>(&ThresholdBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
