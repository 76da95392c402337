#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g where x >= 0, g * alpha * e^x below; alpha is built into the
// program.
class ELUBackwardKernel final : public FlatGradientWith<ELUBackwardKernel, ELUBackwardOption> {
 public:
  static constexpr const char* kName = "ELUBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientWith::FlatGradientWith;

 protected:
  Program GetProgram() const override {
    return {{"test", FlatSources("elu_backward.cl"), "elu_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)},
             {"ALPHA", MakeFloatStr(option_.alpha_, 9)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), ELUBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, ELUBackwardKernel>(&ELUBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
