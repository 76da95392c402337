#include <memory>
#include <string>

#include "mira/kernel/nn/pooling.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"

namespace mira {
namespace cl {

// Average pooling over the last two dimensions, one work item per output element; the sum is
// formed in the input type's accumulation type and divided in single precision.
class AvgPool2DKernel : public KernelImpl {
 public:
  AvgPool2DKernel(const AvgPool2DOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& output_option, Buffer& output)
      : KernelImpl("AvgPool2D"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Zero windows or strides and operands that the device would address out of bounds are
  // refused as well as negative padding.
  bool Verify() const override {
    CheckAvgWindow("AvgPool2D", option_);
    CheckPoolingPair("AvgPool2D", 2, "avgpool2d/x", input_option_, input_, "avgpool2d/y",
                     output_option_, output_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, in_type, "avgpool2d/x");
    CheckDeviceDataType(*session, out_type, "avgpool2d/y");
    const AvgPool2DOption& o = option_;
    BuildOption options;
    options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(TypeTraitsHelper::GetAccumType(in_type)))
        .AddDefinition("IN_DTYPE", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE", GetDataTypeCode(out_type))
        .AddOptionIf(o.count_include_pad_, "-DCOUNT_INCLUDE_PAD")
        .AddOptionIf(o.divisor_override_ != 0, "-DENABLE_DIVISOR_OVERRIDE");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "avgpool2d.cl"}, options, "avgpool2d_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    // An empty input leaves every window empty; the output buffer stands in for its view.
    const bool no_input = ElementCount(input_option_) == 0;
    const Shape src = no_input ? Shape({dst[0], 0, 0}) : FoldPlanes(input_option_.shape_, 2);
    unit->SetArgs(ClTensor(src, in_type, no_input ? output_ : input_, {1}, 0, true),
                  ClTensor(dst, out_type, output_, {1}, 0, true), o.ksize_[1], o.ksize_[0],
                  o.stride_[1], o.stride_[0], o.padding_[2], o.padding_[0],
                  static_cast<int32_t>(src[2]), static_cast<int32_t>(src[1]),
                  o.divisor_override_, static_cast<int32_t>(dst[2]));
    SetPlanesGlobal(*unit, dst);
  }

 private:
  AvgPool2DOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "AvgPool2D",
                        WrapKernelCreator<KernelImpl, AvgPool2DKernel>(&AvgPool2D::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
