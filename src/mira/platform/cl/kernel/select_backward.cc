/*
 * Computes the gradient of selecting one position along a dimension: zeros everywhere except in
 * the selected slice, which receives the incoming gradient. Folded reduces the output to three
 * dimensions, and both Verify and Compile work from that view, so the checks and the device
 * arguments agree. BeforeEnqueue clears the output, and it must come before the program, which
 * writes the selected slice and nothing else.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/train/selection_backward.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The gradient of a select: the output is zeroed, then the gradient is written, converted, into
// position `index_` along `dim_`.
class SelectBackwardKernel : public KernelImpl {
 public:
  SelectBackwardKernel(const SelectBackwardOption& option, const TensorOption& grad_option,
                       const Buffer& grad, const TensorOption& output_option, Buffer& output)
      : KernelImpl("SelectBackward"),
        option_(option),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  // Beyond the operands' memory, refuses an output that is not `input_sizes_`, a `dim_` or
  // `index_` outside them, and a gradient whose element count is not the slice's.
  bool Verify() const override {
    CheckMovementOperand(grad_option_, grad_, "select_backward/x");
    CheckMovementOperand(output_option_, output_, "select_backward/y");
    const std::vector<long>& sizes = output_option_.shape_.dims();
    // Copied into int64_t elements first, because vectors of long and of int64_t cannot be
    // compared where those are different types. Folded reads input_sizes_, so this match is what
    // makes its result valid for the output.
    if (std::vector<int64_t>(sizes.begin(), sizes.end()) != option_.input_sizes_) {
      throw std::runtime_error(MakeMessage("select_backward y of shape ", sizes,
                                           " must have the input sizes ", option_.input_sizes_,
                                           "!"));
    }
    const Fold fold = Folded();
    // A negative index is refused here, not counted from the end. With an extent of 0 no index
    // passes.
    if (option_.index_ < 0 || option_.index_ >= fold.ext) {
      throw std::runtime_error(MakeMessage("select_backward index ", option_.index_,
                                           " out of range, the dimension size is ", fold.ext, "!"));
    }
    // Compares counts, not shapes: for sizes {2, 3, 4} and dimension 1 a gradient of shape {2, 4}
    // or {2, 1, 4} passes, as both hold 8 elements.
    if (ElementCount(grad_option_) != fold.outer * fold.inner) {
      throw std::runtime_error(MakeMessage("select_backward x of shape ",
                                           grad_option_.shape_.dims(), " must hold ",
                                           fold.outer * fold.inner, " elements!"));
    }
    return true;
  }

  ~SelectBackwardKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType grad_type = grad_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, grad_type, "select_backward/x");
    CheckDeviceDataType(*session, out_type, "select_backward/y");
    BuildOption options(
        {"-DDTYPE_GRAD=" + GetDataTypeCode(grad_type), "-DDTYPE_OUT=" + GetDataTypeCode(out_type)});
    // Needed just for turning another type into bool; a bool gradient is already in the output's
    // form.
    options.AddOptionIf(out_type == DataType::kBool && grad_type != DataType::kBool,
                        "-DCAST_TO_BOOL");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "genenic"),
                      {"common.h", "select_backward.cl"}, options, "select_backward");
    const Fold fold = Folded();
    // Verify's index check implies an extent of at least 1, so an empty output shows up here as
    // outer or inner being 0.
    if (fold.outer * fold.inner == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The gradient gets a middle extent of 1, which gives it the same three dimensions as the
    // output; index_ supplies the output's middle coordinate.
    unit->SetArgs(
        ClTensor(Shape({fold.outer, 1, fold.inner}), grad_type, grad_, {1}, 0, true),
        ClTensor(Shape({fold.outer, fold.ext, fold.inner}), out_type, output_, {1}, 0, true),
        static_cast<int>(option_.index_), static_cast<unsigned>(fold.inner));
    // The range is inner, 1, outer, since one position along the dimension is written: {2, 3, 4}
    // folded around dimension 1 runs 4 by 1 by 2.
    unit->SetGuardedGlobal(static_cast<size_t>(fold.inner), 1, static_cast<size_t>(fold.outer));
  }

  // Zeroes the tensor's bytes only: the buffer may hold other data after it.
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // Zero is all zero bytes in integer and IEEE floating types, so a one-byte pattern suits
    // elements of different sizes.
    const uint8_t zero = 0;
    const int64_t bytes = ElementCount(output_option_) * output_option_.item_size();
    return {queue->FillBuffer(output_, &zero, 1, 0, bytes, wait)};
  }

 private:
  // The products start at 1, so a dimension at either end leaves outer or inner as 1.
  struct Fold {
    long outer = 1;
    long ext = 0;
    long inner = 1;
  };

  // The output as {outer, ext, inner} around `dim_`; throws std::out_of_range for a `dim_`
  // outside the sizes.
  Fold Folded() const {
    const std::vector<int64_t>& sizes = option_.input_sizes_;
    const int32_t d = GetRealAxis(option_.dim_, sizes.size());
    Fold fold;
    // Sizes {2, 3, 4, 5} with dimension 1 fold to outer 2, ext 3 and inner 4 * 5 = 20.
    for (int32_t i = 0; i < static_cast<int32_t>(sizes.size()); ++i) {
      if (i < d) fold.outer *= sizes[i];
      if (i == d) fold.ext = sizes[i];
      if (i > d) fold.inner *= sizes[i];
    }
    return fold;
  }

  SelectBackwardOption option_;
  TensorOption grad_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "SelectBackward",
      WrapKernelCreator<KernelImpl, SelectBackwardKernel>(&SelectBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
