/*
 * Builds the OpenCL program that keeps elements above a threshold and replaces the rest with a
 * fixed value. Verify rejects operands of differing types, then Compile picks a vector width from
 * the element count, turns the type and the aliasing of the buffers into build definitions, and
 * hands the two scalars to MakeFlatUnit. A static initializer registers the creator with the CL
 * module under "Threshold".
 */
#include <stdexcept>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y = x where x > threshold, else value, in the tensor's own type; also in place.
class ThresholdKernel : public FlatInOutKernel {
 public:
  ThresholdKernel(const ThresholdOption& option, const TensorOption& input_option,
                  const Buffer& input_buffer, const TensorOption& output_option,
                  Buffer& output_buffer)
      : FlatInOutKernel("Threshold", input_option, input_buffer, output_option, output_buffer),
        option_(option) {}
  ~ThresholdKernel() override = default;

  bool Verify() const override {
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("Input and output should have the same type!");
    }
    CheckFlatOperands(name(), Operands(), FlatTypes::kSame);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const FlatVector vec = GetFlatVector(input_option_.size());
    // One DTYPE describes both operands, which holds because Verify refuses tensors of different
    // types.
    BuildOption options({"-DDTYPE=" + GetDataTypeCode(output_option_.data_type_)});
    AddFlatVector(options, vec);
    // Aliasing is settled here from the buffers' first bytes and becomes part of the program's
    // definitions.
    const bool inplace = SameFirstByte(input_buffer_, output_buffer_);
    options.AddOptionIf(inplace, "-DINPLACE");
    MakeFlatUnit(*this, session, {"generic", FlatSources("threshold.cl"), "Threshold", true},
                 options, Operands(), vec, {option_.threshold_, option_.value_});
  }

 private:
  ThresholdOption option_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Threshold",
                        WrapKernelCreator<KernelImpl, ThresholdKernel>(&Threshold::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
