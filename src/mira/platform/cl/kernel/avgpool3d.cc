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
#include "mira/type_traits.h"

namespace mira {
namespace cl {

// Average pooling over the last three dimensions, one work item per output element; the sum is
// kept in the input's accumulation type and divided in single precision.
class AvgPool3DKernel : public KernelImpl {
 public:
  AvgPool3DKernel(const AvgPool3DOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& output_option, Buffer& output)
      : KernelImpl("AvgPool3D"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // Windows must tile each padded axis exactly; zero windows or strides (host and device
  // divide by them) and operands of other volume counts are refused as well.
  bool Verify() const override {
    const std::string kernel = "AvgPool3D";
    CheckMinRank("avgpool3d/x", input_option_, 3);
    CheckAvgWindow(kernel, option_);
    CheckExactTiling3D(input_option_, option_.ksize_, option_.stride_, option_.padding_, {1, 1, 1});
    CheckPoolingPair(kernel, 3, "avgpool3d/x", input_option_, input_, "avgpool3d/y", output_option_,
                     output_);
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor avgpool3d/x has no elements to pool");
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, in_type, "avgpool3d/x");
    CheckDeviceDataType(*session, out_type, "avgpool3d/y");
    const AvgPool3DOption& o = option_;
    const Shape src = FoldPlanes(input_option_.shape_, 2);
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    const int32_t depth = static_cast<int32_t>(input_option_.shape_[-3]);
    BuildOption options;
    options.AddDefinition("ACCUM_DTYPE", GetDataTypeCode(TypeTraitsHelper::GetAccumType(in_type)))
        .AddDefinition("IN_DTYPE", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE", GetDataTypeCode(out_type))
        .AddOptionIf(o.divisor_override_ != 0, "-DENABLE_DIVISOR_OVERRIDE")
        .AddOptionIf(o.count_include_pad_, "-DCOUNT_INCLUDE_PAD")
        .AddOptionIf(depth != src[0], "-DMULTI_BATCH");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "avgpool3d.cl"}, options, "avgpool3d_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    unit->SetArgs(ClTensor(src, in_type, input_, {1}, 0, true),
                  ClTensor(dst, out_type, output_, {1}, 0, true), o.ksize_[2], o.ksize_[1],
                  o.ksize_[0], o.stride_[2], o.stride_[1], o.stride_[0], o.padding_[4],
                  o.padding_[2], o.padding_[0], static_cast<int32_t>(src[2]),
                  static_cast<int32_t>(src[1]), depth,
                  static_cast<int32_t>(output_option_.shape_[-3]), o.divisor_override_,
                  static_cast<int32_t>(dst[2]));
    SetPlanesGlobal(*unit, dst);
  }

 private:
  AvgPool3DOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "AvgPool3D",
                        WrapKernelCreator<KernelImpl, AvgPool3DKernel>(&AvgPool3D::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
