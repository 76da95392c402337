#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "mira/kernel/base/creation.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The identity pattern of the output's shape: the buffer is zeroed, then one work item writes
// each diagonal 1. The output's shape decides, not the option.
class EyeKernel : public KernelImpl {
 public:
  EyeKernel(const EyeOption& option, const TensorOption& output_option, Buffer& output)
      : KernelImpl("Eye"), option_(option), output_option_(output_option), output_(output) {}
  ~EyeKernel() override = default;

  // The program addresses rows and columns of a two-dimensional output.
  bool Verify() const override {
    if (output_option_.ndim() != 2) {
      throw std::runtime_error(MakeMessage("Eye output must be two-dimensional, got ",
                                           output_option_.ndim(), " dimensions"));
    }
    CheckFlatMemory(name(), {"output", output_option_, output_});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    BuildOption options({"-DDTYPE=" + GetDataTypeCode(output_option_.data_type_)});
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "test"), {"common.h", "eye.cl"}, options, "eye");
    const int64_t items = std::min(output_option_.shape_[0], output_option_.shape_[1]);
    SetPaddedGlobal(*unit, items);
    if (items == 0) return;
    unit->SetArgs(ClTensor(output_option_.shape_, output_option_.data_type_, output_, {1}, 0, true),
                  static_cast<int>(items));
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // OpenCL refuses a fill of no bytes. The output's bytes only: its buffer may hold more (a view
    // at the start of a larger storage).
    if (output_option_.size() == 0) return wait;
    const uint8_t zero = 0;
    return {queue->FillBuffer(output_, &zero, 1, 0, output_option_.bytes(), wait)};
  }

 private:
  EyeOption option_;
  TensorOption output_option_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Eye",
                        WrapKernelCreator<KernelImpl, EyeKernel>(&Eye::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
