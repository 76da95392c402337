/*
 * Finds the maximum of each adaptive window in a plane and, on request, where it was found. One
 * class does the work for both registered kernels: WithIndices() decides whether the indices are
 * checked in Verify, and whether Compile defines SUPPORT_INDICES and binds a third view. These
 * places have to agree, or the arguments no longer line up with the kernel's parameters. The
 * values-only kernel differs just in its constructor.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/nn/pooling.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/pooling_layout.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Adaptive max pooling over the last two dimensions, one work item per values element; with a
// non-empty indices buffer it also writes the flat position of each maximum inside its plane.
// The sizes are arguments, so one program serves every shape.
class AdaptiveMaxPool2DWithIndicesKernel : public KernelImpl {
 public:
  AdaptiveMaxPool2DWithIndicesKernel(const TensorOption& input_option, const Buffer& input,
                                     const TensorOption& output_option, const Buffer& output,
                                     const TensorOption& indices_option, const Buffer& indices)
      : KernelImpl("AdaptiveMaxPool2DWithIndices"),
        input_option_(input_option),
        output_option_(output_option),
        indices_option_(indices_option),
        input_(input),
        output_(output),
        indices_(indices) {}

  // What the device would read or write out of bounds, and empty windows, are refused.
  bool Verify() const override {
    // Both forms use this label in their messages, whereas the base class is given
    // AdaptiveMaxPool2DWithIndices, for the values-only form too.
    const std::string kernel = "AdaptiveMaxPool2D";
    CheckPoolingPair(kernel, 2, "adaptive_maxpool2d/x", input_option_, input_,
                     "adaptive_maxpool2d/y", output_option_, output_);
    // An empty input is accepted only together with an empty output, for which Compile sets an
    // empty range.
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor adaptive_maxpool2d/x has no elements to pool");
    }
    CheckAdaptiveWindows(kernel, 2, input_option_, output_option_);
    if (WithIndices()) {
      CheckMovementOperand(indices_option_, indices_, "adaptive_maxpool2d/indices");
      // The indices need the same dimensions as the values, not just as many elements, because
      // Compile describes both buffers with the one folded output shape.
      CheckExtents("adaptive_maxpool2d/indices", indices_option_, output_option_.shape_.dims());
      // A position is a whole number counted within its plane: in a plane of 4 by 5 the positions
      // run from 0 to 19.
      if (!TypeTraitsHelper::IsIntegral(indices_option_.data_type_, false)) {
        throw std::runtime_error(
            MakeMessage(kernel, " indices must be integers, got ", indices_option_.data_type_));
      }
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, in_type, "adaptive_maxpool2d/x");
    CheckDeviceDataType(*session, out_type, "adaptive_maxpool2d/y");
    BuildOption options;
    AddPoolMinimum(options, in_type);
    // INDICES_TYPE is defined in either case. Without indices it falls back to int32, so the type
    // in the values-only form's default option is never used.
    options.AddDefinition("DTYPE_IN", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type))
        .AddDefinition("INDICES_TYPE", GetDataTypeCode(WithIndices() ? indices_option_.data_type_
                                                                     : DataType::kInt32))
        .AddOptionIf(WithIndices(), "-DSUPPORT_INDICES");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "adaptive_maxpool2d.cl"}, options, "adaptive_maxpool2d");
    // Checked after the build, so an empty output still leaves a complete unit, only with an empty
    // range and no arguments.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    const Shape src = FoldPlanes(input_option_.shape_, 2);
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    // The views are collected in a list because their number varies: input and output, or input,
    // indices and output. The indices must go in before the output, since the arguments are bound
    // in list order and the sizes follow the last view.
    std::vector<ClTensor> tensors = {ClTensor(src, in_type, input_, {1}, 0, true)};
    if (WithIndices()) {
      tensors.emplace_back(dst, indices_option_.data_type_, indices_, std::vector<uint32_t>{1}, 0,
                           true);
    }
    tensors.emplace_back(dst, out_type, output_, std::vector<uint32_t>{1}, 0, true);
    // Width comes before height for both operands: an input of {8, 64, 20, 30} pooled to {8, 64,
    // 5, 7} folds to {512, 20, 30} and {512, 5, 7}, and passes 30, 20, 7, 5.
    unit->SetArgs(tensors, static_cast<int32_t>(src[2]), static_cast<int32_t>(src[1]),
                  static_cast<int32_t>(dst[2]), static_cast<int32_t>(dst[1]));
    SetPlanesGlobal(*unit, dst);
  }

 private:
  // The buffer decides, not the option: a filled-in indices description with an empty buffer still
  // means values only.
  bool WithIndices() const { return !indices_.IsEmpty(); }

  TensorOption input_option_;
  TensorOption output_option_;
  TensorOption indices_option_;
  Buffer input_;
  Buffer output_;
  Buffer indices_;
};

// The values-only form: an empty indices operand.
class AdaptiveMaxPool2DKernel : public AdaptiveMaxPool2DWithIndicesKernel {
 public:
  // The default Buffer makes WithIndices() false, so the default TensorOption beside it is neither
  // checked nor bound.
  AdaptiveMaxPool2DKernel(const TensorOption& input_option, const Buffer& input,
                          const TensorOption& output_option, const Buffer& output)
      : AdaptiveMaxPool2DWithIndicesKernel(input_option, input, output_option, output,
                                           TensorOption(), Buffer()) {}
};

namespace {

// The template lists spell out the parameters a creator takes, in constructor order. Outputs are
// listed as Buffer& although the constructors accept const Buffer&, so a new operand has to be
// added in both places.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "AdaptiveMaxPool2D",
                        MakeKernelCreator<KernelImpl, AdaptiveMaxPool2DKernel, const TensorOption&,
                                          const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      ClModule::singleton(), "AdaptiveMaxPool2DWithIndices",
      MakeKernelCreator<KernelImpl, AdaptiveMaxPool2DWithIndicesKernel, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&, const TensorOption&,
                        Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
