/*
 * Pools volumes on the device and serves two registered kernels, one giving values and one giving
 * values with indices. Both share a single implementation, which decides between the forms by
 * whether the indices buffer is empty. Verify checks windows, shapes and the optional indices;
 * Compile then folds batch, channel and depth into one axis, chooses the build options and binds
 * the operands. The build options and the argument list depend on the same test, so they have to
 * change together.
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

namespace mira {
namespace cl {

// Max pooling over the last three dimensions, one work item per output element; with a
// non-empty indices buffer it also writes the flat position of each maximum inside its volume.
class MaxPool3DWithIndicesKernel : public KernelImpl {
 public:
  MaxPool3DWithIndicesKernel(const MaxPool3DOption& option, const TensorOption& input_option,
                             const Buffer& input, const TensorOption& output_option, Buffer& output,
                             const TensorOption& indices_option, const Buffer& indices)
      : KernelImpl("MaxPool3DWithIndices"),
        option_(option),
        input_option_(input_option),
        output_option_(output_option),
        indices_option_(indices_option),
        input_(input),
        output_(output),
        indices_(indices) {}

  // Each axis must be tiled exactly by the windows. Beyond that, the device addresses the
  // operands by their extents alone, so other volume counts, indices of another shape and
  // windows of zero extent, stride or dilation are refused.
  bool Verify() const override {
    const std::string kernel = "MaxPool3D";
    CheckMinRank("maxpool3d/x", input_option_, 3);
    CheckWindowSizes(kernel, option_);
    for (int32_t dilation : option_.dilation_) CheckPositive(kernel, "dilation", dilation);
    // With extent 7, kernel 3, stride 2 and no padding or dilation, windows start at 0, 2 and 4
    // and end exactly at the edge. Extent 8 would leave one element over and is refused.
    CheckExactTiling3D(input_option_, option_.ksize_, option_.stride_, option_.padding_,
                       option_.dilation_);
    CheckPoolingPair(kernel, 3, "maxpool3d/x", input_option_, input_, "maxpool3d/y", output_option_,
                     output_);
    // A maximum needs at least one element to choose from. An empty input is therefore accepted
    // only when the output is empty as well, which Compile turns into a unit with no work.
    if (ElementCount(input_option_) == 0 && ElementCount(output_option_) != 0) {
      throw std::runtime_error("Tensor maxpool3d/x has no elements to pool");
    }
    if (WithIndices()) {
      CheckPoolingIndices(kernel, "maxpool3d/indices", indices_option_, indices_,
                          output_option_.shape_.dims());
    }
    return true;
  }

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType in_type = input_option_.data_type_;
    const DataType out_type = output_option_.data_type_;
    CheckDeviceDataType(*session, in_type, "maxpool3d/x");
    CheckDeviceDataType(*session, out_type, "maxpool3d/y");
    // Keeping two trailing dimensions folds depth in with the leading ones: [2, 3, 4, 8, 8]
    // becomes [24, 8, 8]. The depth of a single volume is lost that way, so it is read separately
    // from the unfolded shapes below.
    const Shape src = FoldPlanes(input_option_.shape_, 2);
    const Shape dst = FoldPlanes(output_option_.shape_, 2);
    const int32_t depth = static_cast<int32_t>(input_option_.shape_[-3]);
    const int32_t out_depth = static_cast<int32_t>(output_option_.shape_[-3]);
    BuildOption options;
    // -inf for floating inputs: a window of -inf yields -inf, not the lowest finite value.
    AddPoolMinimum(options, in_type);
    // MULTI_BATCH is set when the folded axis holds more than one volume: 24 slices at depth 4 are
    // 6 volumes, while [1, 1, 4, 8, 8] folds to 4 slices, equal to the depth, and goes without it.
    // Without indices, INDICES_TYPE still gets a definite type, int32, as there is no indices
    // option to take it from.
    options.AddDefinition("DTYPE_IN", GetDataTypeCode(in_type))
        .AddDefinition("DTYPE_OUT", GetDataTypeCode(out_type))
        .AddDefinition("INDICES_TYPE", GetDataTypeCode(WithIndices() ? indices_option_.data_type_
                                                                     : DataType::kInt32))
        .AddOptionIf(WithIndices(), "-DSUPPORT_INDICES")
        .AddOptionIf(depth != src[0], "-DMULTI_BATCH");
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "maxpool3d.cl"}, options, "maxpool3d_generic");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // The order is input, optional indices, output. The indices argument is present exactly when
    // SUPPORT_INDICES was defined above; binding it in one case but not the other would shift
    // every later argument.
    std::vector<ClTensor> tensors = {ClTensor(src, in_type, input_, {1}, 0, true)};
    if (WithIndices()) {
      tensors.emplace_back(dst, indices_option_.data_type_, indices_, std::vector<uint32_t>{1}, 0,
                           true);
    }
    tensors.emplace_back(dst, out_type, output_, std::vector<uint32_t>{1}, 0, true);
    const MaxPool3DOption& o = option_;
    // Sizes, strides, paddings and dilations each go width, height, depth, the reverse of their
    // storage order; the padding uses entries 4, 2 and 0. The unfolded depths go along so that the
    // device can tell where one volume ends within the folded axis.
    unit->SetArgs(tensors, o.ksize_[2], o.ksize_[1], o.ksize_[0], o.stride_[2], o.stride_[1],
                  o.stride_[0], o.padding_[4], o.padding_[2], o.padding_[0], o.dilation_[2],
                  o.dilation_[1], o.dilation_[0], static_cast<int32_t>(src[2]),
                  static_cast<int32_t>(src[1]), depth, out_depth, static_cast<int32_t>(dst[2]));
    SetPlanesGlobal(*unit, dst);
  }

 private:
  // Verify and Compile both ask this, so indices are checked in the same cases in which they are
  // bound.
  bool WithIndices() const { return !indices_.IsEmpty(); }

  MaxPool3DOption option_;
  TensorOption input_option_;
  TensorOption output_option_;
  TensorOption indices_option_;
  Buffer input_;
  Buffer output_;
  Buffer indices_;
};

// The values-only form: an empty indices operand.
class MaxPool3DKernel : public MaxPool3DWithIndicesKernel {
 public:
  // The default Buffer is empty and selects the values-only path, on which the default
  // TensorOption is never read. The base constructor sets the kernel name, so name() gives
  // MaxPool3DWithIndices here too.
  MaxPool3DKernel(const MaxPool3DOption& option, const TensorOption& input_option,
                  const Buffer& input, const TensorOption& output_option, Buffer& output)
      : MaxPool3DWithIndicesKernel(option, input_option, input, output_option, output,
                                   TensorOption(), Buffer()) {}
};

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(
      ClModule::singleton(), "MaxPool3D",
      MakeKernelCreator<KernelImpl, MaxPool3DKernel, const MaxPool3DOption&, const TensorOption&,
                        const Buffer&, const TensorOption&, Buffer&>());
  // The type list mirrors the constructor's parameters in order, with the indices pair last; a
  // change to one needs the same change in the other.
  RegisterKernelCreator(
      ClModule::singleton(), "MaxPool3DWithIndices",
      MakeKernelCreator<KernelImpl, MaxPool3DWithIndicesKernel, const MaxPool3DOption&,
                        const TensorOption&, const Buffer&, const TensorOption&, Buffer&,
                        const TensorOption&, Buffer&>());
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
