/*
 * Sets up the OpenCL launch that overwrites the masked elements of a tensor with one value, and
 * registers it under the name "MaskedFill". The constructor keeps the tensor options and buffers,
 * Verify checks them, and Compile derives a broadcast layout from the three shapes, which then
 * supplies the build options, the entry point and the launch. The registration runs as a side
 * effect of initializing a namespace-scope constant.
 */
#include <memory>

#include "mira/kernel/base/elementwise.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// y = value where the mask is non-zero, x elsewhere; x and the mask broadcast against y, and y
// may be x's own buffer.
class MaskedFillKernel : public KernelImpl {
 public:
  MaskedFillKernel(const MaskedFillOption& option, const TensorOption& x_option, const Buffer& x,
                   const TensorOption& mask_option, const Buffer& mask,
                   const TensorOption& y_option, Buffer& y)
      : KernelImpl("MaskedFill"),
        option_(option),
        x_option_(x_option),
        mask_option_(mask_option),
        y_option_(y_option),
        x_(x),
        mask_(mask),
        y_(y) {}

  // The checks' results are not used, so a refused operand can reach the caller only as an
  // exception.
  bool Verify() const override {
    CheckBroadcastOperand(x_option_, x_, "masked_fill/x0");
    CheckBroadcastOperand(mask_option_, mask_, "masked_fill/x1");
    CheckBroadcastOperand(y_option_, y_, "masked_fill/y");
    return true;
  }

  ~MaskedFillKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // The order here fixes the operand indexes: 0 is x and 1 is the mask, as in the vec_size_in
    // calls below and the buffers given to Launch, where y comes last.
    layout_ = BroadcastLayout(name(), {&x_option_, &mask_option_}, y_option_);
    BuildOption options({"-DIN_DTYPE=" + GetDataTypeCode(x_option_.data_type_),
                         "-DMASK_DTYPE=" + GetDataTypeCode(mask_option_.data_type_),
                         "-DDTYPE=" + GetDataTypeCode(y_option_.data_type_),
                         MakeMessage("-DVEC_SIZE_IN0=", layout_.vec_size_in(0)),
                         MakeMessage("-DVEC_SIZE_IN1=", layout_.vec_size_in(1)),
                         MakeMessage("-DVEC_SIZE_OUT=", layout_.vec_size_out())});
    layout_.AddLayoutOptions(options);
    layout_.MakeInternalMem(session);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "broadcast.h", "masked_fill.cl"}, options,
                      layout_.EntryPoint("masked_fill"));
    // The fill value travels with the launch and not in the build options, so a different value
    // leaves those options unchanged.
    layout_.Launch(*unit, {x_, mask_, y_}, option_.value_);
  }

 private:
  MaskedFillOption option_;
  TensorOption x_option_;
  TensorOption mask_option_;
  TensorOption y_option_;
  Buffer x_;
  Buffer mask_;
  Buffer y_;
  // Default-constructed until Compile assigns it, so its vector sizes and entry point must not be
  // read earlier.
  BroadcastLayout layout_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "MaskedFill",
                        WrapKernelCreator<KernelImpl, MaskedFillKernel>(&MaskedFill::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
