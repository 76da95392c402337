#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/nn/pooling.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Folds (N, C·kh·kw, L) columns into an (N, C, H, W) image, one work item per pixel gathering
// the column entries of every window tap that lands on it, so no pixel is written twice.
class Col2imKernel : public KernelImpl {
 public:
  Col2imKernel(const Col2imOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& output_option, Buffer& output)
      : KernelImpl("Col2im"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // The device reads columns by the window count over the padded image, so a column count
  // other than that count, or a window larger than the padded image, is refused. A negative
  // bottom or right padding is an image reaching past the last window (a transposed
  // convolution's output padding): no tap lands there and those pixels are 0. The top and left
  // padding offset every pixel and must not be negative.
  bool Verify() const override {
    const std::string kernel = "Col2im";
    CheckMovementOperand(input_option_, input_, "col2im/x");
    CheckMovementOperand(output_option_, output_, "col2im/y");
    CheckWindowSteps2D(kernel, option_);
    CheckNonNegative(kernel, "top padding", option_.padding_[0]);
    CheckNonNegative(kernel, "left padding", option_.padding_[2]);
    const Shape& out = output_option_.shape_;
    if (out.ndim() != 4) {
      throw std::runtime_error(MakeMessage("Tensor col2im/y must be (N, C, H, W), got ", out));
    }
    const int64_t out_h = WindowPositions2D(option_, out[2], 0);
    const int64_t out_w = WindowPositions2D(option_, out[3], 1);
    if (out_h < 0 || out_w < 0) {
      throw std::runtime_error(MakeMessage("Col2im window ", AsList(option_.ksize_), " dilated by ",
                                           AsList(option_.dilation_), " exceeds the padded image ",
                                           out));
    }
    const long rows = static_cast<long>(out[1] * option_.ksize_[0] * option_.ksize_[1]);
    const long blocks = static_cast<long>(out_h * out_w);
    CheckExtents("col2im/x", input_option_,
                 option_.images_side_by_side_ ? std::vector<long>{rows, out[0], blocks}
                                              : std::vector<long>{out[0], rows, blocks});
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    CheckDeviceDataType(*session, input_option_.data_type_, "col2im/x");
    CheckDeviceDataType(*session, output_option_.data_type_, "col2im/y");
    const Col2imOption& o = option_;
    BuildOption options;
    options.AddDefinition("DTYPE_IN", GetDataTypeCode(input_option_.data_type_))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(output_option_.data_type_))
        .AddOptionIf(o.stride_[0] == 1, "-DSTRIDE_Y_ONE")
        .AddOptionIf(o.stride_[1] == 1, "-DSTRIDE_X_ONE")
        .AddOptionIf(o.dilation_[0] == 1, "-DDILATION_Y_ONE")
        .AddOptionIf(o.dilation_[1] == 1, "-DDILATION_X_ONE")
        .AddOptionIf(o.images_side_by_side_, "-DIMAGES_SIDE_BY_SIDE");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "col2im.cl"},
                      options, "col2im");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const Shape& out = output_option_.shape_;
    const Shape dst = FoldPlanes(out, 2);
    const long taps = static_cast<long>(o.ksize_[0] * o.ksize_[1]);
    const DataType type = input_option_.data_type_;
    const long blocks = input_option_.shape_[2];
    // With the images side by side, a plane's tap rows are all the images' rows apart.
    const long item = static_cast<long>(TypeTraitsHelper::GetSize(type));
    const long images = o.images_side_by_side_ ? out[0] : 1;
    const long channels = o.images_side_by_side_ ? out[1] : dst[0];
    const std::vector<long> src_strides = {taps * images * blocks * item, images * blocks * item,
                                           item};
    const ClTensor src(Shape({channels, taps, blocks}), type, input_, {1}, 0, true,
                       ArrayRef<long>(src_strides));
    const uint32_t kernel_x_new = (o.ksize_[1] - 1) * o.dilation_[1] + 1;
    const uint32_t kernel_y_new = (o.ksize_[0] - 1) * o.dilation_[0] + 1;
    const int32_t width = static_cast<int32_t>(out[3]) + o.padding_[2] + o.padding_[3];
    const int32_t height = static_cast<int32_t>(out[2]) + o.padding_[0] + o.padding_[1];
    const int32_t move_time_x = static_cast<int32_t>(WindowPositions2D(option_, out[3], 1));
    const ClTensor image(dst, output_option_.data_type_, output_, {1}, 0, true);
    if (o.images_side_by_side_) {
      unit->SetArgs(src, image, kernel_x_new, kernel_y_new, o.ksize_[1], o.stride_[1],
                    o.stride_[0], o.dilation_[1], o.dilation_[0], o.padding_[2], o.padding_[0],
                    width, height, move_time_x, static_cast<int32_t>(dst[2]),
                    static_cast<uint32_t>(images), static_cast<uint32_t>(channels),
                    static_cast<uint32_t>(blocks * item));
    } else {
      unit->SetArgs(src, image, kernel_x_new, kernel_y_new, o.ksize_[1], o.stride_[1],
                    o.stride_[0], o.dilation_[1], o.dilation_[0], o.padding_[2], o.padding_[0],
                    width, height, move_time_x, static_cast<int32_t>(dst[2]));
    }
    SetPlanesGlobal(*unit, dst);
  }

 private:
  Col2imOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Col2im",
                        WrapKernelCreator<KernelImpl, Col2imKernel>(&Col2im::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
