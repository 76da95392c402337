#include <memory>
#include <stdexcept>
#include <string>

#include "mira/kernel/nn/pooling.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"

namespace mira {
namespace cl {

// Adaptive average pooling over the last two dimensions, one work item per output element; the
// four extents are build definitions, so the window arithmetic divides by constants.
class AdaptiveAvgPool2DKernel : public KernelImpl {
 public:
  AdaptiveAvgPool2DKernel(const TensorOption& input_option, const Buffer& input,
                          const TensorOption& output_option, Buffer& output)
      : KernelImpl("AdaptiveAvgPool2D"),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // The device reads both operands as one element type and addresses them by their extents, so
  // what it would read or write out of bounds is refused, as are empty windows.
  bool Verify() const override {
    const std::string kernel = "AdaptiveAvgPool2D";
    CheckPoolingPair(kernel, 2, "adaptive_avgpool2d/x", input_option_, input_,
                     "adaptive_avgpool2d/y", output_option_, output_);
    CheckSameType(kernel, input_option_, output_option_);
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor adaptive_avgpool2d/x has no elements to pool");
    }
    CheckAdaptiveWindows(kernel, 2, input_option_, output_option_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    CheckDeviceDataType(*session, type, "adaptive_avgpool2d/y");
    const Shape& in = input_option_.shape_;
    const Shape& out = output_option_.shape_;
    BuildOption options;
    options.AddDefinitionAutoType("INPUT_WIDTH", static_cast<int32_t>(in[-1]))
        .AddDefinitionAutoType("INPUT_HEIGHT", static_cast<int32_t>(in[-2]))
        .AddDefinitionAutoType("OUTPUT_WIDTH", static_cast<int32_t>(out[-1]))
        .AddDefinitionAutoType("OUTPUT_HEIGHT", static_cast<int32_t>(out[-2]))
        .AddDefinition("DTYPE", GetDataTypeCode(type));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "adaptive_avgpool2d.cl"}, options, "adaptive_avgpool2d_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const Shape src = FoldPlanes(in, 2);
    const Shape dst = FoldPlanes(out, 2);
    unit->SetArgs(ClTensor(src, type, input_, {1}, 0, true),
                  ClTensor(dst, type, output_, {1}, 0, true));
    // The extents are definitions, a program per image size already: the device picks the group
    // size.
    unit->global_ = KernelUnit::VectorToNDRange({static_cast<size_t>(dst[2]),
                                                 static_cast<size_t>(dst[1]),
                                                 static_cast<size_t>(dst[0])});
  }

 private:
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "AdaptiveAvgPool2D",
      WrapKernelCreator<KernelImpl, AdaptiveAvgPool2DKernel>(&AdaptiveAvgPool2D::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
