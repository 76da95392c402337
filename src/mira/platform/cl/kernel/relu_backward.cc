/*
 * Registers the device kernel for the ReLU gradient; the class supplies only a name, a type rule
 * and a program, and leaves the rest to its FlatGradientOf base.
 */
#include "mira/kernel/train/activation_backward.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of the activation: g where x > 0, else 0.
class ReLUBackwardKernel final : public FlatGradientOf<ReLUBackwardKernel> {
 public:
  static constexpr const char* kName = "ReLUBackward";
  static constexpr FlatTypes kTypes = FlatTypes::kSame;
  using FlatGradientOf::FlatGradientOf;

 protected:
  // A single DTYPE, taken from the output, serves the whole program, in keeping with kTypes being
  // kSame.
  Program GetProgram() const override {
    return {{"test", FlatSources("relu_backward.cl"), "relu_backward"},
            {{"DTYPE", GetDataTypeCode(output_option_.data_type_)}},
            {}};
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), ReLUBackwardKernel::kName,
                        WrapKernelCreator<KernelImpl, ReLUBackwardKernel>(&ReLUBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
