#include <memory>
#include <string>

#include "mira/kernel/train/pooling_backward.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Gradient of 3-D max pooling from the forward pass's indices: one work item per input element
// gathers the gradients of the windows that chose it, so no atomics and no zero fill are needed.
class MaxPool3DWithIndicesBackwardKernel : public KernelImpl {
 public:
  MaxPool3DWithIndicesBackwardKernel(const MaxPool3DWithIndicesBackwardOption& option,
                                     const TensorOption& grad_option, const Buffer& grad,
                                     const TensorOption& indices_option, const Buffer& indices,
                                     const TensorOption& output_option, Buffer& output)
      : KernelImpl("MaxPool3DWithIndicesBackward"),
        option_(option),
        grad_option_(grad_option),
        indices_option_(indices_option),
        output_option_(output_option),
        grad_(grad),
        indices_(indices),
        output_(output) {}

  // The device divides by the strides and walks the gradient and the indices by the gradient's
  // extents, so zero strides and operands of other shapes or volume counts are refused.
  bool Verify() const override {
    const std::string kernel = "MaxPool3DWithIndicesBackward";
    CheckPoolingPair(kernel, 3, "maxpool3d_backward/dy", grad_option_, grad_,
                     "maxpool3d_backward/dx", output_option_, output_);
    CheckPoolingIndices(kernel, "maxpool3d_backward/indices", indices_option_, indices_,
                        grad_option_.shape_.dims());
    CheckWindowSizes(kernel, option_);
    for (int32_t dilation : option_.dilation_) CheckPositive(kernel, "dilation", dilation);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, grad_option_.data_type_, "maxpool3d_backward/dy");
    CheckDeviceDataType(*session, output_option_.data_type_, "maxpool3d_backward/dx");
    const Shape dx = FoldPlanes(output_option_.shape_, 2);
    const int32_t depth = static_cast<int32_t>(output_option_.shape_[-3]);
    BuildOption options;
    options.AddDefinition("GRAD_TYPE", GetDataTypeCode(grad_option_.data_type_))
        .AddDefinition("DTYPE", GetDataTypeCode(output_option_.data_type_))
        .AddDefinition("INDICES_TYPE", GetDataTypeCode(indices_option_.data_type_))
        .AddOptionIf(depth != dx[0], "-DMULTI_BATCH");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "max_pool3d_with_indices_backward.cl"}, options,
                      "max_pool3d_with_indices_backward");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // With no windows every input element receives 0; the input gradient's buffer stands in for
    // the empty operands so that the views are bound to real buffers.
    const bool no_windows = ElementCount(grad_option_) == 0;
    const Shape dy = no_windows ? Shape({dx[0], 0, 0}) : FoldPlanes(grad_option_.shape_, 2);
    const int32_t out_depth = no_windows ? 0 : static_cast<int32_t>(grad_option_.shape_[-3]);
    const MaxPool3DWithIndicesBackwardOption& o = option_;
    unit->SetArgs(
        ClTensor(dy, grad_option_.data_type_, no_windows ? output_ : grad_, {1}, 0, true),
        ClTensor(dy, indices_option_.data_type_, no_windows ? output_ : indices_, {1}, 0, true),
        ClTensor(dx, output_option_.data_type_, output_, {1}, 0, true), o.ksize_[2], o.ksize_[1],
        o.ksize_[0], o.stride_[2], o.stride_[1], o.stride_[0], o.padding_[4], o.padding_[2],
        o.padding_[0], o.dilation_[2], o.dilation_[1], o.dilation_[0], static_cast<int32_t>(dx[2]),
        static_cast<int32_t>(dx[1]), depth, static_cast<int32_t>(dy[2]),
        static_cast<int32_t>(dy[1]), out_depth);
    SetPlanesGlobal(*unit, dx);
  }

 private:
  MaxPool3DWithIndicesBackwardOption option_;
  TensorOption grad_option_;
  TensorOption indices_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer indices_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "MaxPool3DWithIndicesBackward",
                        WrapKernelCreator<KernelImpl, MaxPool3DWithIndicesBackwardKernel>(
                            &MaxPool3DWithIndicesBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
