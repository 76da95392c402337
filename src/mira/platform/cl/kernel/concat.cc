/*
 * Joins tensors by treating each input as a slab of the output along one axis, leaving both the
 * checks and the device work to the shared slab helpers. Verify and Compile hand over the same
 * operands in the same order, so what was checked is what gets copied.
 */
#include <memory>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/slab_copy.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Joins the inputs along the option's axis into the output, converting each input to the
// output's element type; one "copy_kernel" unit per input.
class ConcatKernel : public KernelImpl {
 public:
  ConcatKernel(const ConcatOption& option, const std::vector<TensorOption>& input_options,
               const std::vector<Buffer>& inputs, const TensorOption& output_option,
               const Buffer& output)
      : KernelImpl("Concat"),
        option_(option),
        input_options_(input_options),
        inputs_(inputs),
        output_option_(output_option),
        output_(output) {}

  bool Verify() const override {
    CheckSlabs("concat", option_.axis_, output_option_, output_, input_options_, inputs_, true);
    return true;
  }

  ~ConcatKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The kernel passes itself so that the helper can add the copy units to it.
    AddSlabUnits(*this, session, option_.axis_, output_option_, output_, input_options_, inputs_,
                 true);
  }

 private:
  ConcatOption option_;
  // Held by value, like the buffers, so Verify and Compile do not depend on the caller's vectors
  // still existing.
  std::vector<TensorOption> input_options_;
  std::vector<Buffer> inputs_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Concat",
                        WrapKernelCreator<KernelImpl, ConcatKernel>(&Concat::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
