#include <memory>
#include <stdexcept>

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
// item per window position and plane; a 1 × 1 window without stride, dilation or padding is a
// flat copy.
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

  // The device reads taps without bounds tests when there is no padding and writes columns by
  // the window count, so windows larger than the padded image and columns of another shape are
  // refused.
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
    CheckExtents("im2col/y", output_option_,
                 {in[0], static_cast<long>(in[1] * option_.ksize_[0] * option_.ksize_[1]),
                  static_cast<long>(out_h * out_w)});
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor im2col/x has no elements to unfold");
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    CheckDeviceDataType(*session, type, "im2col/y");
    const Im2colOption& o = option_;
    const bool k1x1 = o.ksize_[0] == 1 && o.ksize_[1] == 1 && o.stride_[0] == 1 &&
                      o.stride_[1] == 1 && o.dilation_[0] == 1 && o.dilation_[1] == 1 &&
                      NoPadding();
    const Shape& in = input_option_.shape_;
    BuildOption options;
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddDefinitionAutoType("VEC_SIZE", 1)
        .AddDefinitionAutoType("VEC_SIZE_LEFTOVER", 0);
    if (!k1x1) {
      options.AddOptionIf(NoPadding(), "-DPAD_ZERO").AddOptionIf(in[0] != 1, "-DMULTI_BATCH");
    }
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "im2col.cl"},
                      options, k1x1 ? "im2col_k1x1" : "im2col_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    if (k1x1) {
      const Shape flat({static_cast<long>(ElementCount(input_option_))});
      unit->SetArgs(ClTensor(flat, type, input_, {1}, 0, true),
                    ClTensor(flat, type, output_, {1}, 0, true));
      unit->SetGlobal({static_cast<size_t>(flat[0])}, {1});
      return;
    }
    const uint32_t out_w = static_cast<uint32_t>(WindowPositions2D(option_, in[3], 1));
    const uint32_t out_h = static_cast<uint32_t>(WindowPositions2D(option_, in[2], 0));
    unit->SetArgs(ClTensor(in, type, input_, {1}, 0, true),
                  ClTensor(output_option_.shape_, type, output_, {1}, 0, true), o.ksize_[1],
                  o.ksize_[0], o.stride_[1], o.stride_[0], o.padding_[2], o.padding_[0],
                  o.dilation_[1], o.dilation_[0], out_w, static_cast<uint32_t>(in[3]),
                  static_cast<uint32_t>(in[2]), static_cast<uint32_t>(in[1]), o.padding_const_);
    unit->SetGlobal({out_w, out_h, static_cast<size_t>(in[0] * in[1])}, {1});
  }

 private:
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
