/*
 * Carries the gradient of adaptively averaged planes back to the elements they were averaged from.
 * Verify checks the two operands and the windows between them, Compile builds a program for these
 * exact plane extents and binds the buffers, and BeforeEnqueue zeroes the result ahead of the
 * kernel. When either operand is empty the kernel gets an empty range and only the fill remains.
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
#include "mira/platform/cl/queue_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"

namespace mira {
namespace cl {

// Gradient of 2-D adaptive average pooling. One work item per input-gradient element gathers the
// shares of the windows that contain it: overlapping windows lose no share and the sums do not
// depend on the order in which work items run.
class AdaptiveAvgPool2DBackwardKernel : public KernelImpl {
 public:
  AdaptiveAvgPool2DBackwardKernel(const TensorOption& grad_option, const Buffer& grad,
                                  const TensorOption& output_option, Buffer& output)
      : KernelImpl("AdaptiveAvgPool2DBackward"),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  bool Verify() const override {
    const std::string kernel = "AdaptiveAvgPool2DBackward";
    CheckPoolingPair(kernel, 2, "adaptive_avgpool2d_backward/dy", grad_option_, grad_,
                     "adaptive_avgpool2d_backward/dx", output_option_, output_);
    CheckSameType(kernel, grad_option_, output_option_);
    // The roles are swapped against the forward pass: the windows lie in dx, and dy has one
    // element for each of them, so dx takes the place of the pooled input.
    CheckAdaptiveWindows(kernel, 2, output_option_, grad_option_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    // Verify has required both operands to have the same type, so one device check and one DTYPE
    // serve them both.
    const DataType type = output_option_.data_type_;
    CheckDeviceDataType(*session, type, "adaptive_avgpool2d_backward/dx");
    const Shape& dy = grad_option_.shape_;
    const Shape& dx = output_option_.shape_;
    const bool integer = TypeTraitsHelper::IsIntegral(type, true);
    // Sums are given a wide type because narrow integers overflow quickly: two int8 values of 100
    // add up to 200, past the limit of 127, while OpenCL's long has 64 bits. Unsigned types get
    // ulong, and floating types other than double get float.
    const char* sum_type = type == DataType::kDouble ? "double"
                           : !integer                ? "float"
                           : TypeTraitsHelper::IsSigned(type) ? "long"
                                                              : "ulong";
    BuildOption options;
    // Negative indices count from the end, so a dy of {8, 3, 5, 7} gives width 7 and height 5
    // however many dimensions come before them.
    options.AddDefinitionAutoType("GRAD_OUT_WIDTH", static_cast<int32_t>(dy[-1]))
        .AddDefinitionAutoType("GRAD_OUT_HEIGHT", static_cast<int32_t>(dy[-2]))
        .AddDefinitionAutoType("OUTPUT_WIDTH", static_cast<int32_t>(dx[-1]))
        .AddDefinitionAutoType("OUTPUT_HEIGHT", static_cast<int32_t>(dx[-2]))
        .AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddDefinition("SUM_TYPE", sum_type)
        .AddOptionIf(integer, "-DDTYPE_IS_INTEGER");
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "generic"),
        {"common.h", "adaptive_avgpool2d_backward.cl"}, options, "adaptive_avgpool2d_backward");
    // Without windows the zero fill is the whole answer.
    if (ElementCount(output_option_) == 0 || ElementCount(grad_option_) == 0) {
      // The unit is built even so, but with an empty range it is left without arguments.
      unit->SetGlobal({0}, {});
      return;
    }
    // The leading dimensions are folded into one plane count: {8, 3, 5, 7} becomes {24, 5, 7}.
    const Shape src = FoldPlanes(dy, 2);
    const Shape dst = FoldPlanes(dx, 2);
    // Reversed views put the width in dimension 0, the same order as the global range below:
    // width, height, planes.
    unit->SetArgs(ClTensor(src, type, grad_, {1}, 0, true),
                  ClTensor(dst, type, output_, {1}, 0, true));
    // The extents are definitions, a program per image size already: the device picks the group
    // size.
    unit->global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(dst[2]),
                                                 static_cast<size_t>(dst[1]),
                                                 static_cast<size_t>(dst[0])});
  }

  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override {
    // The fill does not look at the range set in Compile, so dx is also zeroed when dy is empty.
    // The returned list takes the place of `wait`, which keeps the kernel behind the fill.
    return ZeroFillAfter(*queue, output_option_, output_, wait);
  }

 private:
  TensorOption grad_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "AdaptiveAvgPool2DBackward",
                        WrapKernelCreator<KernelImpl, AdaptiveAvgPool2DBackwardKernel>(
                            &AdaptiveAvgPool2DBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
