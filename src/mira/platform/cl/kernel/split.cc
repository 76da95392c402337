#include <memory>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/slab_copy.h"
#include "mira/platform/cl/module.h"

namespace mira {
namespace cl {

// Cuts the input along the option's axis into the outputs, in list order, converting to each
// output's element type; one "copy_kernel" unit per output.
class SplitKernel : public KernelImpl {
 public:
  SplitKernel(const SplitOption& option, const TensorOption& input_option, const Buffer& input,
              const std::vector<TensorOption>& output_options, const std::vector<Buffer>& outputs)
      : KernelImpl("Split"),
        option_(option),
        input_option_(input_option),
        input_(input),
        output_options_(output_options),
        outputs_(outputs) {}

  bool Verify() const override {
    CheckSlabs("split", option_.axis_, input_option_, input_, output_options_, outputs_, false);
    return true;
  }

  ~SplitKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    AddSlabUnits(*this, session, option_.axis_, input_option_, input_, output_options_, outputs_,
                 false);
  }

 private:
  SplitOption option_;
  TensorOption input_option_;
  Buffer input_;
  std::vector<TensorOption> output_options_;
  std::vector<Buffer> outputs_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Split",
                        WrapKernelCreator<KernelImpl, SplitKernel>(&Split::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
