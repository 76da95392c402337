#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// y = digamma(x) element by element, evaluated in single precision whatever the types.
class DigammaKernel : public FlatInOutKernel {
 public:
  DigammaKernel(const TensorOption& input_option, const Buffer& input_buffer,
                const TensorOption& output_option, Buffer& output_buffer)
      : FlatInOutKernel("digamma", input_option, input_buffer, output_option, output_buffer) {}
  ~DigammaKernel() override = default;

  // Input and output must have the same element count: the work follows the output.
  bool Verify() const override {
    CheckFlatOperands("Digamma", Operands(), FlatTypes::kAny);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(input_option_.data_type_))
        .AddDefinition("OUT_DTYPE", GetDataTypeCode(output_option_.data_type_));
    if (input_option_.data_type_ == DataType::kDouble) options.AddDefinition("REAL_IS_DOUBLE", "1");
    MakeFlatUnit(*this, session, {"test", {"common.h", "digamma.cl"}, "digamma"}, options,
                 Operands(), FlatVector(), {});
  }
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Digamma",
                        WrapKernelCreator<KernelImpl, DigammaKernel>(&Digamma::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
