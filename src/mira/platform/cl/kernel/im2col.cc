#include <algorithm>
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

// Unfolds the windows of an (N, C, H, W) image into (N, C·kh·kw, out_h·out_w) columns, one work
// item per column row (or block of its window rows), or for unpadded narrow windows per window
// position and plane.
class Im2colKernel : public KernelImpl {
 public:
  Im2colKernel(const Im2colOption& option, const TensorOption& input_option, const Buffer& input,
               const TensorOption& output_option, Buffer& output)
      : KernelImpl("Im2col"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        input_(input),
        output_(output) {}

  // The device writes columns by the window count, so windows larger than the padded image and
  // columns of another shape are refused.
  bool Verify() const override {
    const std::string kernel = "Im2col";
    CheckMovementOperand(input_option_, input_, "im2col/x");
    CheckMovementOperand(output_option_, output_, "im2col/y");
    CheckSameType(kernel, input_option_, output_option_);
    CheckWindow2D(kernel, option_);
    const Shape& in = input_option_.shape_;
    if (in.ndim() != 4) {
      throw std::runtime_error(MakeMessage("Tensor im2col/x must be (N, C, H, W), got ", in));
    }
    const int64_t out_h = WindowPositions2D(option_, in[2], 0);
    const int64_t out_w = WindowPositions2D(option_, in[3], 1);
    if (out_h < 0 || out_w < 0) {
      throw std::runtime_error(MakeMessage("Im2col window ", AsList(option_.ksize_), " dilated by ",
                                           AsList(option_.dilation_), " exceeds the padded image ",
                                           in));
    }
    const long rows = static_cast<long>(in[1] * option_.ksize_[0] * option_.ksize_[1]);
    const long blocks = static_cast<long>(out_h * out_w);
    CheckExtents("im2col/y", output_option_,
                 option_.images_side_by_side_ ? std::vector<long>{rows, in[0], blocks}
                                              : std::vector<long>{in[0], rows, blocks});
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor im2col/x has no elements to unfold");
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    CheckDeviceDataType(*session, type, "im2col/y");
    const Im2colOption& o = option_;
    const Shape& in = input_option_.shape_;
    const uint32_t out_w = static_cast<uint32_t>(WindowPositions2D(option_, in[3], 1));
    const uint32_t out_h = static_cast<uint32_t>(WindowPositions2D(option_, in[2], 0));
    // Each work item writes a block of window rows of one column row; the rows split into blocks
    // only when the column rows alone give too few work items to share among the device's units.
    // Unpadded windows of narrow rows go by window position instead.
    const size_t taps = static_cast<size_t>(o.ksize_[0]) * o.ksize_[1];
    const size_t channels = static_cast<size_t>(in[0] * in[1]);
    const size_t row_items = std::max<size_t>(channels * taps, 1);
    const size_t blocks = std::clamp<size_t>(CeilDiv(kMinItems, row_items), 1, std::max(out_h, 1u));
    const uint32_t rows_per_item = static_cast<uint32_t>(CeilDiv(out_h, blocks));
    const bool by_position = NoPadding() && out_w < kNarrowRow && taps > 1;
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddDefinition("BITS", GetBitsTypeCode(type))
        .AddDefinitionAutoType("KERNEL_X", static_cast<long>(o.ksize_[1]))
        .AddDefinitionAutoType("TAPS", static_cast<long>(taps))
        .AddDefinitionAutoType("STRIDE_X", static_cast<long>(o.stride_[1]))
        .AddDefinitionAutoType("STRIDE_Y", static_cast<long>(o.stride_[0]));
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "im2col.cl"},
                      options, by_position ? "im2col_taps" : "im2col_rows");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const ClTensor columns = Columns();
    if (by_position) {
      unit->SetArgs(ClTensor(in, type, input_, {1}, 0, true), columns, o.dilation_[1],
                    o.dilation_[0], out_w, static_cast<uint32_t>(in[1]));
      unit->SetGuardedGlobal(out_w, out_h, channels);
      return;
    }
    unit->SetArgs(ClTensor(in, type, input_, {1}, 0, true), columns, o.padding_[2],
                  o.padding_[0], o.dilation_[1], o.dilation_[0], out_w, out_h,
                  static_cast<uint32_t>(in[3]), static_cast<uint32_t>(in[2]), rows_per_item,
                  o.padding_const_, static_cast<uint32_t>(o.images_side_by_side_));
    // Work items in the order of the column rows they write.
    const size_t column_rows = static_cast<size_t>(in[1]) * taps;
    const size_t images = static_cast<size_t>(in[0]);
    unit->SetGuardedGlobal(CeilDiv(out_h, rows_per_item),
                           o.images_side_by_side_ ? images : column_rows,
                           o.images_side_by_side_ ? column_rows : images);
  }

 private:
  // Work items enough for every compute unit to take several.
  static constexpr size_t kMinItems = 1024;
  // Unpadded window rows narrower than this go by window position.
  static constexpr uint32_t kNarrowRow = 6;

  static size_t CeilDiv(size_t a, size_t b) { return a / b + (a % b != 0); }

  // The columns as the kernels index them, [N, C·kh·kw, L]; with the images side by side, the
  // image's step is one block row and the column row's step all the images' rows.
  ClTensor Columns() const {
    const DataType type = output_option_.data_type_;
    if (!option_.images_side_by_side_) {
      return ClTensor(output_option_.shape_, type, output_, {1}, 0, true);
    }
    const Shape& out = output_option_.shape_;
    const long item = static_cast<long>(TypeTraitsHelper::GetSize(type));
    const std::vector<long> strides = {out[2] * item, out[1] * out[2] * item, item};
    return ClTensor(Shape({out[1], out[0], out[2]}), type, output_, {1}, 0, true,
                    ArrayRef<long>(strides));
  }

  bool NoPadding() const {
    for (int32_t pad : option_.padding_) {
      if (pad != 0) return false;
    }
    return true;
  }

  Im2colOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer output_;
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Im2col",
                        WrapKernelCreator<KernelImpl, Im2colKernel>(&Im2col::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
