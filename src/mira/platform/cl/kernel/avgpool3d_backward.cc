#include <cstdint>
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

// Gradient of 3-D average pooling: one work item per input element gathers the share of every
// window that contains it, so no two work items write the same element.
class AvgPool3DBackwardKernel : public KernelImpl {
 public:
  AvgPool3DBackwardKernel(const AvgPool3DBackwardOption& option, const TensorOption& grad_option,
                          const Buffer& grad, const TensorOption& output_option, Buffer& output)
      : KernelImpl("AvgPool3DBackward"),
        option_(option),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  // The device divides by the strides and walks the gradient by its own extents within the
  // input gradient's volume, so zero windows or strides and other volume counts are refused.
  bool Verify() const override {
    const std::string kernel = "AvgPool3DBackward";
    CheckAvgWindow(kernel, option_);
    CheckPoolingPair(kernel, 3, "avgpool3d_backward/dy", grad_option_, grad_,
                     "avgpool3d_backward/dx", output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType grad_type = grad_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, grad_type, "avgpool3d_backward/dy");
    CheckDeviceDataType(*session, out_type, "avgpool3d_backward/dx");
    const AvgPool3DBackwardOption& o = option_;
    const Shape dx = FoldPlanes(output_option_.shape_, 2);
    const int32_t depth = static_cast<int32_t>(output_option_.shape_[-3]);
    BuildOption options;
    options.AddDefinition("GRAD_DTYPE", GetDataTypeCode(grad_type))
        .AddDefinition("DTYPE", GetDataTypeCode(out_type))
        .AddOptionIf(o.divisor_override_ != 0, "-DENABLE_DIVISOR_OVERRIDE")
        .AddOptionIf(o.count_include_pad_, "-DCOUNT_INCLUDE_PAD")
        .AddOptionIf(depth != dx[0], "-DMULTI_BATCH");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "avgpool3d_backward.cl"}, options, "avgpool3d_backward");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // With no windows every input element receives 0; the input gradient's buffer stands in for
    // the empty view.
    const bool no_windows = ElementCount(grad_option_) == 0;
    const Shape dy = no_windows ? Shape({dx[0], 0, 0}) : FoldPlanes(grad_option_.shape_, 2);
    const int32_t pooled_depth = no_windows ? 0 : static_cast<int32_t>(grad_option_.shape_[-3]);
    unit->SetArgs(ClTensor(dy, grad_type, no_windows ? output_ : grad_, {1}, 0, true),
                  ClTensor(dx, out_type, output_, {1}, 0, true), static_cast<int32_t>(dy[2]),
                  static_cast<int32_t>(dy[1]), pooled_depth, static_cast<int32_t>(dx[2]),
                  static_cast<int32_t>(dx[1]), depth, o.ksize_[2], o.ksize_[1], o.ksize_[0],
                  o.stride_[2], o.stride_[1], o.stride_[0], o.padding_[4], o.padding_[5],
                  o.padding_[2], o.padding_[3], o.padding_[0], o.padding_[1], o.divisor_override_);
    SetPlanesGlobal(*unit, dx);
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    return ZeroFillGradient(queue, output_option_, output_, wait);
  }

 private:
  AvgPool3DBackwardOption option_;
  TensorOption grad_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "AvgPool3DBackward",
      WrapKernelCreator<KernelImpl, AvgPool3DBackwardKernel>(&AvgPool3DBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
