#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/slicescatter_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The output is a copy of self with a strided window replaced by src: a flat copy of self, then
// src written into the window.
class SliceScatterKernel : public KernelImpl {
 public:
  SliceScatterKernel(const SliceOption& option, const TensorOption& self_option, const Buffer& self,
                     const TensorOption& src_option, const Buffer& src,
                     const TensorOption& output_option, const Buffer& output)
      : KernelImpl("SliceOption"),
        option_(option),
        self_option_(self_option),
        src_option_(src_option),
        output_option_(output_option),
        self_(self),
        src_(src),
        output_(output) {}

  // Beyond the operands' memory and types, refuses an output that is not self's shape and a src
  // that does not fit the window: the device would address outside them.
  bool Verify() const override {
    CheckMovementOperand(self_option_, self_, "slicescatter/x");
    CheckMovementOperand(output_option_, output_, "slicescatter/y");
    CheckMovementOperand(src_option_, src_, "slicescatter/src");
    if (self_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("slicescatter x and y tensor data type must be the same!");
    }
    if (src_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("slicescatter src and y tensor data type must be the same!");
    }
    if (self_option_.shape_.dims() != output_option_.shape_.dims()) {
      throw std::runtime_error(MakeMessage("slicescatter x of shape ", self_option_.shape_.dims(),
                                           " and y of shape ", output_option_.shape_.dims(),
                                           " must be the same!"));
    }
    CheckScatterWindow("slicescatter", src_option_, output_option_, option_.starts_,
                       option_.steps_);
    return true;
  }

  ~SliceScatterKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, output_option_.data_type_, "slicescatter/y");
    // In place, the output already holds self.
    if (!SameFirstByte(self_, output_) || ElementCount(output_option_) == 0) {
      AddFlatCopyUnit(*this, session, self_option_, self_, output_option_, output_);
    }
    internal_mems_ = AddSliceScatterUnit(*this, session, src_option_, src_, output_option_, output_,
                                         option_.starts_, option_.steps_);
  }

 private:
  SliceOption option_;
  TensorOption self_option_;
  TensorOption src_option_;
  TensorOption output_option_;
  Buffer self_;
  Buffer src_;
  Buffer output_;
  std::vector<Buffer> internal_mems_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "SliceScatter",
                        WrapKernelCreator<KernelImpl, SliceScatterKernel>(&SliceScatter::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
