/*
 * Computes the gradient of nearest-neighbour upsampling in two dimensions, from the large gradient
 * tensor back to the smaller output. Verify checks the pair of operands and any explicit scales.
 * Compile then folds leading dimensions into planes, takes the scales from the option or derives
 * them from the extents, and launches over the output's planes. A static initializer registers the
 * creator with the CL module.
 */
#include <cmath>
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
#include "mira/util.h"

namespace mira {
namespace cl {

// Gradient of 2-D nearest upsampling: one work item per pixel of the smaller tensor gathers the
// block of gradient pixels that copied it.
class UpsampleNearest2dBackwardKernel : public KernelImpl {
 public:
  UpsampleNearest2dBackwardKernel(const UpsampleNearest2dBackwardOption& option,
                                  const TensorOption& grad_option, const Buffer& grad,
                                  const TensorOption& output_option, Buffer& output)
      : KernelImpl("UpsampleNearest2dBackward"),
        option_(option),
        grad_option_(grad_option),
        output_option_(output_option),
        grad_(grad),
        output_(output) {}

  // Operands the device would address out of bounds, and factors that place no block, are
  // refused.
  bool Verify() const override {
    const std::string kernel = "UpsampleNearest2dBackward";
    CheckPoolingPair(kernel, 2, "upsample_nearest2d_backward/dy", grad_option_, grad_,
                     "upsample_nearest2d_backward/dx", output_option_, output_);
    // Scales are optional: an empty list makes Compile derive them. When given, there must be two,
    // because Compile reads index 0 as the height factor and index 1 as the width factor.
    if (!option_.scales_.empty()) {
      if (option_.scales_.size() != 2) {
        throw std::runtime_error(MakeMessage(kernel, " takes 2 scales (height, width), got ",
                                             option_.scales_.size()));
      }
      for (float scale : option_.scales_) {
        // The finiteness test is what rejects NaN, for which scale <= 0 is false.
        if (!std::isfinite(scale) || scale <= 0) {
          throw std::runtime_error(
              MakeMessage(kernel, " scales must be positive and finite, got ", scale));
        }
      }
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType grad_type = grad_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, grad_type, "upsample_nearest2d_backward/dy");
    CheckDeviceDataType(*session, out_type, "upsample_nearest2d_backward/dx");
    BuildOption options;
    options.AddDefinition("GRAD_DTYPE", GetDataTypeCode(grad_type))
        .AddDefinition("DTYPE", GetDataTypeCode(out_type));
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "genenic"),
        {"common.h", "upsample_nearest_backward.cl"}, options, "upsample_nearest2d_backward");
    // An empty output still gets its unit, with nothing to launch. Returning now also keeps zero
    // output extents out of the scale divisions below.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const Shape dx = FoldPlanes(output_option_.shape_, 2);
    // An empty gradient gives empty blocks; the output buffer stands in for its view.
    const bool no_grad = ElementCount(grad_option_) == 0;
    const Shape dy = no_grad ? Shape({dx[0], 0, 0}) : FoldPlanes(grad_option_.shape_, 2);
    // A derived scale is gradient extent over output extent, the factor by which the forward step
    // enlarged the image: heights 6 and 3 give 2. Both sides are cast first, so 5 over 2 gives 2.5
    // and not 2.
    const float scale_y = option_.scales_.empty()
                              ? static_cast<float>(grad_option_.shape_[-2]) /
                                    static_cast<float>(dx[1])
                              : option_.scales_[0];
    const float scale_x = option_.scales_.empty()
                              ? static_cast<float>(grad_option_.shape_[-1]) /
                                    static_cast<float>(dx[2])
                              : option_.scales_[1];
    // Arguments go width before height and scale_x before scale_y, the reverse of the order in
    // scales_. Swapping either pair would still compile, as the types are equal.
    unit->SetArgs(ClTensor(dy, grad_type, no_grad ? output_ : grad_, {1}, 0, true),
                  ClTensor(dx, out_type, output_, {1}, 0, true), static_cast<int32_t>(dx[2]),
                  static_cast<int32_t>(dx[1]), static_cast<int32_t>(dy[2]),
                  static_cast<int32_t>(dy[1]), scale_x, scale_y);
    SetPlanesGlobal(*unit, dx);
  }

 private:
  UpsampleNearest2dBackwardOption option_;
  TensorOption grad_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "UpsampleNearest2dBackward",
                        WrapKernelCreator<KernelImpl, UpsampleNearest2dBackwardKernel>(
                            &UpsampleNearest2dBackward::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
