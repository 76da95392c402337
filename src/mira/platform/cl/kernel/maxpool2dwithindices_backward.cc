/*
 * Prepares the device program that carries pooled gradients back to the input's shape, and
 * registers it with the CL module under its name. The constructor just stores options and buffers.
 * Verify then checks shapes, types and window settings, and Compile builds one kernel unit, folds
 * the leading dimensions into a single plane axis, binds the views and sets the work size. Compile
 * repeats none of the shape tests, so it relies on Verify having passed. An empty output leaves a
 * unit with no work, while an empty gradient still runs, because the output must be written.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include "mira/kernel/train/pooling_backward.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradient of 2-D max pooling from the forward pass's indices: one work item per input element
// gathers the gradients of the windows that chose it, so no atomics and no zero fill are needed.
class MaxPool2DWithIndicesBackwardKernel : public KernelImpl {
 public:
  MaxPool2DWithIndicesBackwardKernel(const MaxPool2DWithIndicesBackwardOption& option,
                                     const TensorOption& grad_option, const Buffer& grad,
                                     const TensorOption& indices_option, const Buffer& indices,
                                     const TensorOption& output_option, Buffer& output)
      : KernelImpl("MaxPool2DWithIndicesBackward"),
        option_(option),
        grad_option_(grad_option),
        indices_option_(indices_option),
        output_option_(output_option),
        grad_(grad),
        indices_(indices),
        output_(output) {}

  // The device divides by the strides and walks the gradient and the indices by the gradient's
  // extents, so zero strides and operands of other shapes or plane counts are refused.
  bool Verify() const override {
    const std::string kernel = "MaxPool2DWithIndicesBackward";
    CheckMovementOperand(grad_option_, grad_, "maxpool2d_backward/dy");
    CheckMovementOperand(indices_option_, indices_, "maxpool2d_backward/indices");
    CheckMovementOperand(output_option_, output_, "maxpool2d_backward/dx");
    CheckMinRank("maxpool2d_backward/dy", grad_option_, 2);
    CheckMinRank("maxpool2d_backward/dx", output_option_, 2);
    // The indices must have the gradient's exact extents, because Compile binds both with the same
    // folded shape and passes one set of extents for the two of them.
    CheckExtents("maxpool2d_backward/indices", indices_option_, grad_option_.shape_.dims());
    if (!TypeTraitsHelper::IsIntegral(indices_option_.data_type_, false)) {
      throw std::runtime_error(
          MakeMessage(kernel, " indices must be integers, got ", indices_option_.data_type_));
    }
    CheckWindow2D(kernel, option_);
    // Only the product of the leading dimensions has to agree, not their layout: dy [2, 3, 4, 4]
    // and dx [6, 8, 8] both have 6 planes and pass.
    if (LeadingPlanes(grad_option_, 2) != LeadingPlanes(output_option_, 2)) {
      throw std::runtime_error(MakeMessage(kernel, " dy ", grad_option_.shape_, " and dx ",
                                           output_option_.shape_, " differ in their planes"));
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, grad_option_.data_type_, "maxpool2d_backward/dy");
    CheckDeviceDataType(*session, output_option_.data_type_, "maxpool2d_backward/dx");
    const MaxPool2DWithIndicesBackwardOption& o = option_;
    BuildOption options;
    options.AddDefinition("GRAD_TYPE", GetDataTypeCode(grad_option_.data_type_))
        .AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddDefinition("INDICES_TYPE", GetDataTypeCode(indices_option_.data_type_));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "max_pool2d_with_indices_backward.cl"}, options,
                      "max_pool2d_with_indices_backward");
    // A zero global size means nothing runs, so no arguments are bound. The unit is created before
    // this test, so the session gets its sub-kernel in this case too.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // Folding keeps height and width and multiplies the rest: [2, 3, 8, 8] becomes [6, 8, 8].
    // After it, index 0 is the plane, 1 the height and 2 the width.
    const Shape dy = FoldPlanes(grad_option_.shape_, 2);
    const Shape dx = FoldPlanes(output_option_.shape_, 2);
    // With no windows every input element receives 0; a one-element stand-in keeps the views
    // bound to real buffers.
    const bool no_windows = ElementCount(grad_option_) == 0;
    const Shape dy_view = no_windows ? Shape({dx[0], 0, 0}) : dy;
    // Arguments are positional and must keep the device kernel's order. Window settings go last
    // axis first, and the padding is read at entries 2 and 0, two entries per axis. The last two
    // values are the gradient's width and height, both 0 when there are no windows.
    unit->SetArgs(
        ClTensor(dy_view, grad_option_.data_type_, no_windows ? output_ : grad_, {1}, 0, true),
        ClTensor(dy_view, indices_option_.data_type_, no_windows ? output_ : indices_, {1}, 0,
                 true),
        ClTensor(dx, output_option_.data_type_, output_, {1}, 0, true), o.ksize_[1], o.ksize_[0],
        static_cast<int32_t>(o.stride_[1]), static_cast<int32_t>(o.stride_[0]), o.padding_[2],
        o.padding_[0], o.dilation_[1], o.dilation_[0], static_cast<int32_t>(dx[2]),
        static_cast<int32_t>(dy_view[2]), static_cast<int32_t>(dy_view[1]));
    // The work size follows dx, not dy, so each input element has one writer even where windows
    // overlap. With width 7, kernel 3 and stride 2 the windows start at 0, 2 and 4; column 2 lies
    // in the first two and may have to sum two gradients.
    SetPlanesGlobal(*unit, dx);
  }

 private:
  MaxPool2DWithIndicesBackwardOption option_;
  TensorOption grad_option_;
  TensorOption indices_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer indices_;
  Buffer output_;
};

namespace {

// The registration runs as a side effect of initializing this constant; the returned true merely
// gives it a value.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "MaxPool2DWithIndicesBackward",
                        WrapKernelCreator<KernelImpl, MaxPool2DWithIndicesBackwardKernel>(
                            &MaxPool2DWithIndicesBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
