/*
 * Hands the gradient of averaged windows back to the volume they came from, by one of two methods
 * chosen from the size of the result's element type. Compile turns that choice into a build
 * definition, an entry point and a range, and BeforeEnqueue turns it into a decision on the zero
 * fill. Both ask Scatters(), and the result is only right while they agree.
 */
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
#include "mira/type_traits.h"

namespace mira {
namespace cl {

// Gradient of 3-D adaptive average pooling. A four-byte grad_input is zeroed and receives every
// share by 32-bit compare-and-exchange; other element types, which one 32-bit word does not
// hold, gather their shares with one work item per grad_input element instead.
class AdaptiveAvgPool3DBackwardKernel : public KernelImpl {
 public:
  AdaptiveAvgPool3DBackwardKernel(const TensorOption& grad_option, const Buffer& grad,
                                  const TensorOption& output_option, Buffer& output)
      : KernelImpl("AdaptiveAvgPool3DBackward"),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  bool Verify() const override {
    const std::string kernel = "AdaptiveAvgPool3DBackward";
    CheckPoolingPair(kernel, 3, "adaptive_avgpool3d_backward/dy", grad_option_, grad_,
                     "adaptive_avgpool3d_backward/dx", output_option_, output_);
    // An empty dy with a non-empty dx is accepted: no window contributes, and the gradient is all
    // zeros.
    if (ElementCount(grad_option_) != 0 && ElementCount(output_option_) == 0) {
      throw std::runtime_error("Tensor adaptive_avgpool3d_backward/dx has no elements to receive");
    }
    // The windows are cut from dx, the side that was pooled, so it comes first here.
    CheckAdaptiveWindows(kernel, 3, output_option_, grad_option_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType grad_type = grad_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, grad_type, "adaptive_avgpool3d_backward/dy");
    CheckDeviceDataType(*session, out_type, "adaptive_avgpool3d_backward/dx");
    const Shape dy = FoldPlanes(grad_option_.shape_, 2);
    const Shape dx = FoldPlanes(output_option_.shape_, 2);
    BuildOption options;
    // As the depth is folded into the plane count, MULTI_BATCH tells whether more than one volume
    // is in it: {2, 3, 8, 16, 16} has 48 planes against a depth of 8.
    options.AddDefinition("DTYPE_GRAD", GetDataTypeCode(grad_type))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type))
        .AddOptionIf(output_option_.shape_[-3] != dx[0], "-DMULTI_BATCH")
        .AddOptionIf(Scatters(), "-DWORD_SCATTER");
    // The WORD_SCATTER definition and the entry point must change together, so both come from
    // Scatters().
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "generic"),
        {"common.h", "atomic_update.h", "adaptive_avgpool3d_backward.cl"}, options,
        Scatters() ? "adaptive_avgpool3d_backward" : "adaptive_avgpool3d_backward_gather");
    // No windows: the fill alone (scattering) or nothing at all is left to do.
    if (ElementCount(grad_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // Scattering runs over the windows, gathering over the elements that receive. With dy folded
    // to {24, 2, 2} and dx to {48, 16, 16}, that is 96 elements against 12288.
    const Shape& work = Scatters() ? dy : dx;
    unit->SetArgs(ClTensor(dy, grad_type, grad_, {1}, 0, true),
                  ClTensor(dx, out_type, output_, {1}, 0, true), static_cast<int32_t>(dy[2]),
                  static_cast<int32_t>(dy[1]), static_cast<int32_t>(grad_option_.shape_[-3]),
                  static_cast<int32_t>(dx[2]), static_cast<int32_t>(dx[1]),
                  static_cast<int32_t>(output_option_.shape_[-3]));
    SetPlanesGlobal(*unit, work);
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // The gather writes every element itself.
    if (!Scatters() && ElementCount(grad_option_) != 0) return wait;
    // Scattering adds to what dx already holds, so old contents would end up in the sums without
    // this fill. It also produces the whole result when dy is empty, for either method.
    return ZeroFillGradient(queue, output_option_, output_, wait);
  }

 private:
  // The test is on size, not on kind: float and int32 scatter, while half and double gather.
  bool Scatters() const { return TypeTraitsHelper::GetSize(output_option_.data_type_) == 4; }

  TensorOption grad_option_;
  TensorOption output_option_;
  // The argument views do not own their buffers, so these members have to last as long as the
  // arguments are bound.
  Buffer grad_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "AdaptiveAvgPool3DBackward",
                        WrapKernelCreator<KernelImpl, AdaptiveAvgPool3DBackwardKernel>(
                            &AdaptiveAvgPool3DBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
