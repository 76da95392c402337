/*
 * Averages windows of a volume into the elements of a smaller or larger output volume. Verify
 * settles that the operands and windows can be used, and Compile folds the shapes, builds the
 * program and binds the extents as arguments. The program therefore depends on the two element
 * types and on whether several volumes are folded together, not on the sizes themselves.
 */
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

// Adaptive average pooling over the last three dimensions, one work item per output element;
// the output's last three extents choose the windows.
class AdaptiveAvgPool3DKernel : public KernelImpl {
 public:
  AdaptiveAvgPool3DKernel(const TensorOption& input_option, const Buffer& input,
                          const TensorOption& output_option, Buffer& output)
      : KernelImpl("AdaptiveAvgPool3D"),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // The device addresses both operands by their extents and divides by window sizes, so other
  // volume counts, an empty input for a non-empty output and windows beyond 32-bit arithmetic
  // are refused.
  bool Verify() const override {
    const std::string kernel = "AdaptiveAvgPool3D";
    CheckPoolingPair(kernel, 3, "adaptive_avgpool3d/x", input_option_, input_,
                     "adaptive_avgpool3d/y", output_option_, output_);
    // Two empty operands pass, since Compile gives an empty output an empty range and nothing is
    // read.
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor adaptive_avgpool3d/x has no elements to pool");
    }
    CheckAdaptiveWindows(kernel, 3, input_option_, output_option_);
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    // Input and output may differ in type, so each is checked against the device and defined
    // separately.
    CheckDeviceDataType(*session, in_type, "adaptive_avgpool3d/x");
    CheckDeviceDataType(*session, out_type, "adaptive_avgpool3d/y");
    // Only height and width are kept apart; the depth is folded in with the leading dimensions. An
    // input of {2, 3, 8, 16, 16} becomes {48, 16, 16}, which is why the depth of 8 has to be
    // passed on its own below.
    const Shape src = FoldPlanes(input_option_.shape_, 2);
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    BuildOption options;
    // MULTI_BATCH is set when the folded count differs from the depth: 48 against 8 sets it, while
    // a single volume {1, 1, 8, 16, 16} folds to 8 and does not.
    options.AddDefinition("DTYPE_IN", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type))
        .AddOptionIf(input_option_.shape_[-3] != src[0], "-DMULTI_BATCH");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "generic"),
                      {"common.h", "adaptive_avgpool3d.cl"}, options, "adaptive_avgpool3d_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // Arguments go by position: both views, then width, height and depth of the input, then the
    // same three of the output.
    unit->SetArgs(ClTensor(src, in_type, input_, {1}, 0, true),
                  ClTensor(dst, out_type, output_, {1}, 0, true), static_cast<int32_t>(src[2]),
                  static_cast<int32_t>(src[1]), static_cast<int32_t>(input_option_.shape_[-3]),
                  static_cast<int32_t>(dst[2]), static_cast<int32_t>(dst[1]),
                  static_cast<int32_t>(output_option_.shape_[-3]));
    // The range follows the output: {2, 3, 4, 5, 6} folds to {24, 5, 6}, which is 720 elements to
    // compute.
    SetPlanesGlobal(*unit, dst);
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
      ClModule::singleton(), "AdaptiveAvgPool3D",
      WrapKernelCreator<KernelImpl, AdaptiveAvgPool3DKernel>(&AdaptiveAvgPool3D::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
