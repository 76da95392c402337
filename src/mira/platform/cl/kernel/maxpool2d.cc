/*
 * Checks and builds the OpenCL units for 2-D max pooling, with or without the positions of the
 * maxima. One class serves both forms: whether the indices buffer is empty decides which checks
 * run, how the program is built and which arguments it gets. Verify must have passed before
 * Compile, which folds the leading dimensions into planes and relies on matching types and plane
 * counts. Compile then picks a short 2 x 2 function where the windows allow it and a generic one
 * otherwise.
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
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Max pooling over the last two dimensions, one work item per output element; with a non-empty
// indices buffer it also writes the flat position of each maximum inside its input plane.
class MaxPool2DWithIndicesKernel : public KernelImpl {
 public:
  MaxPool2DWithIndicesKernel(const MaxPool2DOption& option, const TensorOption& input_option,
                             const Buffer& input, const TensorOption& output_option, Buffer& output,
                             const TensorOption& indices_option, const Buffer& indices)
      : KernelImpl("MaxPool2DWithIndices"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        indices_option_(indices_option),
        input_(input),
        output_(output),
        indices_(indices) {}

  // Operands of other plane counts, types or shapes than the device addresses them by, and
  // windows of zero extent, stride or dilation are refused.
  bool Verify() const override {
    // Both forms report errors under this name, whichever of the two was created.
    const std::string kernel = "MaxPool2D";
    CheckMovementOperand(input_option_, input_, "maxpool2d/x");
    CheckMovementOperand(output_option_, output_, "maxpool2d/y");
    CheckSameType(kernel, input_option_, output_option_);
    CheckMinRank("maxpool2d/x", input_option_, 2);
    CheckMinRank("maxpool2d/y", output_option_, 2);
    CheckWindow2D(kernel, option_);
    // Plane counts are compared, not the leading dimensions one by one: x of [2, 3, 8, 8] and y of
    // [6, 4, 4] both have 6 planes and pass. The rank checks above ensure that there are two
    // dimensions to leave out of the count.
    if (LeadingPlanes(input_option_, 2) != LeadingPlanes(output_option_, 2)) {
      throw std::runtime_error(MakeMessage("MaxPool2D x ", input_option_.shape_, " and y ",
                                           output_option_.shape_, " differ in their planes"));
    }
    // A maximum over nothing has no value, so an empty input is accepted only when the output is
    // empty too.
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor maxpool2d/x has no elements to pool");
    }
    // Indices are optional, so their option is examined only when a buffer came with them. They
    // need exactly the output's dimensions, because each output element has one position.
    if (WithIndices()) {
      CheckMovementOperand(indices_option_, indices_, "maxpool2d/indices");
      CheckExtents("maxpool2d/indices", indices_option_, output_option_.shape_.dims());
      if (!TypeTraitsHelper::IsIntegral(indices_option_.data_type_, false)) {
        throw std::runtime_error(
            MakeMessage("MaxPool2D indices must be integers, got ", indices_option_.data_type_));
      }
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    // Checking the output's type covers the input as well, since Verify requires them to be equal.
    CheckDeviceDataType(*session, type, "maxpool2d/y");
    const MaxPool2DOption& o = option_;
    // After folding, index 1 is the height and index 2 the width whatever the operand's rank; [2,
    // 3, 8, 8] becomes [6, 8, 8].
    const Shape src = FoldPlanes(input_option_.shape_, 2);
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    const int32_t width = static_cast<int32_t>(src[2]);
    const int32_t height = static_cast<int32_t>(src[1]);
    // The 2 × 2 function reads its four taps unchecked: every window must lie in the plane.
    const bool k2x2 =
        o.ksize_[0] == 2 && o.ksize_[1] == 2 && o.dilation_[0] == 1 && o.dilation_[1] == 1 &&
        o.padding_[0] == 0 && o.padding_[1] == 0 && o.padding_[2] == 0 && o.padding_[3] == 0 &&
        (dst[2] - 1) * o.stride_[1] + 2 <= src[2] && (dst[1] - 1) * o.stride_[0] + 2 <= src[1];
    const DataType input_type = input_option_.data_type_;
    BuildOption options;
    AddPoolMinimum(options, input_type);
    // INDICES_TYPE is defined in the values-only form too, with a 32-bit integer as filler;
    // SUPPORT_INDICES is what switches the indices on.
    options.AddDefinition("DTYPE", GetDataTypeCode(type))
        .AddDefinition("INDICES_TYPE", GetDataTypeCode(WithIndices() ? indices_option_.data_type_
                                                                     : DataType::kInt32))
        .AddOptionIf(WithIndices(), "-DSUPPORT_INDICES");
    // For an input width of 5 and a stride of 2, two output columns need (2 - 1) * 2 + 2 = 4 input
    // columns and may take the 2 x 2 function. Three would need 6, so that shape goes to the
    // generic one.
    std::shared_ptr<KernelUnit> unit = MakeSubKernel(
        session, ConcatenateStrings("::", name(), "test"), {"common.h", "maxpool2d.cl"}, options,
        k2x2 ? "maxpool2d_k2x2" : "maxpool2d_generic");
    // With no output elements the unit gets an empty global range and its arguments are left
    // unset.
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The order is input, indices if present, then output. It has to agree with the parameters the
    // device function has under SUPPORT_INDICES.
    std::vector<ClTensor> tensors = {ClTensor(src, input_type, input_, {1}, 0, true)};
    if (WithIndices()) {
      tensors.emplace_back(dst, indices_option_.data_type_, indices_, std::vector<uint32_t>{1}, 0,
                           true);
    }
    tensors.emplace_back(dst, type, output_, std::vector<uint32_t>{1}, 0, true);
    if (k2x2) {
      // Window size, padding and dilation are left out because the choice of this function has
      // already fixed them.
      unit->SetArgs(tensors, o.stride_[1], o.stride_[0], width, static_cast<int32_t>(dst[2]));
    } else {
      // Width comes before height in each pair, so index 1 of the size, stride and dilation
      // precedes index 0. Of the four paddings, entry 2 goes with the width and entry 0 with the
      // height.
      unit->SetArgs(tensors, o.ksize_[1], o.ksize_[0], o.stride_[1], o.stride_[0], o.padding_[2],
                    o.padding_[0], o.dilation_[1], o.dilation_[0], width, height,
                    static_cast<int32_t>(dst[2]));
    }
    SetPlanesGlobal(*unit, dst);
  }

 private:
  // Verify and Compile both ask this, which keeps the checks, build options and argument list in
  // agreement. A "MaxPool2DWithIndices" kernel given an empty buffer therefore runs as the
  // values-only form.
  bool WithIndices() const { return !indices_.IsEmpty(); }

  MaxPool2DOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  TensorOption indices_option_;
  Buffer input_;
  Buffer output_;
  Buffer indices_;
};

// The values-only form: an empty indices operand.
class MaxPool2DKernel : public MaxPool2DWithIndicesKernel {
 public:
  // The base constructor sets the kernel name, so both forms build their unit under the same key
  // and are told apart by their build options.
  MaxPool2DKernel(const MaxPool2DOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& output_option, Buffer& output)
      : MaxPool2DWithIndicesKernel(option, input_option, input, output_option, output,
                                   TensorOption(), Buffer()) {}
};

namespace {

const bool kRegistered = [] {
  // The argument types listed for each creator follow the order of that class's constructor
  // parameters; a change to one needs the same change in the other.
  RegisterKernelCreator(
      ClModule::singleton(), "MaxPool2D",
      MakeKernelCreator<KernelImpl, MaxPool2DKernel, const MaxPool2DOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  RegisterKernelCreator(
      ClModule::singleton(), "MaxPool2DWithIndices",
      MakeKernelCreator<KernelImpl, MaxPool2DWithIndicesKernel, const MaxPool2DOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
