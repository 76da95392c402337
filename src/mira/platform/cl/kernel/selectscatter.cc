/*
 * Builds a copy of the input in which one slice along an axis comes from src. The program reads
 * input and src together and writes the whole output, so no copy has to be queued beforehand.
 * Verify checks the shapes, types and index; Compile then folds the input around the axis, with a
 * separate layout for the last axis, where a slice has just one element per row. The vector width,
 * array shapes, definitions and work range are chosen together and must stay consistent.
 */
#include <memory>
#include <stdexcept>
#include <vector>

#include "mira/kernel/base/data_movement.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// The output is the input with the slice at `index_` along `axis_` replaced by src, every element
// written once in one pass; up to four elements per work item along the extent inside the axis.
class SelectScatterKernel : public KernelImpl {
 public:
  SelectScatterKernel(const SelectScatterOption& option, const TensorOption& input_option,
                      const Buffer& input, const TensorOption& src_option, const Buffer& src,
                      const TensorOption& output_option, const Buffer& output)
      : KernelImpl("SelectScatter"),
        option_(option),
        input_option_(input_option),
        src_option_(src_option),
        output_option_(output_option),
        input_(input),
        src_(src),
        output_(output) {}

  // Beyond the checks of its messages, refuses an axis outside the input (std::out_of_range), an
  // index below minus the extent, a src of another type or buffer too small, and an output that
  // is not the input's shape.
  bool Verify() const override {
    const Shape& shape = input_option_.shape_;
    const int32_t d = GetRealAxis(option_.axis_, shape.ndim());
    // The input's shape without the axis: input {2, 3, 4} with axis 1 needs src of shape {2, 4}.
    const Shape slice = shape.Erase(d);
    const int64_t ext = shape[d];
    // A negative index counts from the end. With extent 3, -1 becomes 2, while -4 becomes -1 and
    // is refused below.
    const int64_t index = option_.index_ < 0 ? option_.index_ + ext : option_.index_;
    CheckMovementOperand(input_option_, input_, "slicescatter/x");
    CheckMovementOperand(output_option_, output_, "slicescatter/y");
    if (input_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("selectscatter x and y tensor data type must be the same!");
    }
    if (src_option_.shape_.dims() != slice.dims()) {
      throw std::runtime_error("expected src to have a size equal to the slice of input.");
    }
    if (index >= ext || index < 0) throw std::runtime_error("index out of range for input tensor.");
    if (src_option_.data_type_ != output_option_.data_type_) {
      throw std::runtime_error("selectscatter src and y tensor data type must be the same!");
    }
    if (output_option_.shape_.dims() != shape.dims()) {
      throw std::runtime_error(MakeMessage("selectscatter x of shape ", shape.dims(),
                                           " and y of shape ", output_option_.shape_.dims(),
                                           " must be the same!"));
    }
    CheckMovementOperand(src_option_, src_, "slicescatter/src");
    return true;
  }

  ~SelectScatterKernel() override = default;

  void Compile(std::shared_ptr<SessionImpl> session) override {
    const DataType type = output_option_.data_type_;
    CheckDeviceDataType(*session, type, "slicescatter/y");
    const std::vector<long>& dims = input_option_.shape_.dims();
    const int32_t r = static_cast<int32_t>(dims.size());
    const int32_t d = GetRealAxis(option_.axis_, dims.size());
    const long ext = dims[d];
    // Repeats Verify's adjustment, because option_ keeps the caller's value; the two must stay the
    // same or the program would replace a slice that was not checked.
    const int32_t index =
        option_.index_ < 0 ? option_.index_ + static_cast<int32_t>(ext) : option_.index_;
    long outer = 1;
    long inner = 1;
    for (int32_t i = 0; i < d; ++i) outer *= dims[i];
    for (int32_t i = d + 1; i < r; ++i) inner *= dims[i];
    // On the last axis inner is 1, so there is no run of elements to vectorize. The work runs
    // along the axis itself, one element at a time.
    const bool last = d == r - 1;
    const CopyVector vec = last ? CopyVector{1, 0} : GetCopyVector(inner);
    BuildOption options({MakeMessage("-DVEC_SIZE=", vec.size), "-DDTYPE=" + GetDataTypeCode(type)});
    // Both flags depend on the same fold as the array shapes and work range below, so a change to
    // one of them has to be carried to the others.
    options.AddOptionIf(!last && outer >= 2, "-DSUPPORT_3D_DIMS")
        .AddOptionIf(last, "-DSELECT_LAST_AXIS");
    AddRowShiftOption(options, vec.size, vec.leftover);
    std::shared_ptr<KernelUnit> unit =
        MakeSubKernel(session, ConcatenateStrings("::", name(), "test"),
                      {"common.h", "select_scatter.cl"}, options, "select_scatter");
    if (ElementCount(output_option_) == 0) {
      unit->SetGlobal({0}, {});
      return;
    }
    // Input {2, 3, 4} with axis 1 stays {2, 3, 4} with src {2, 4}. With axis 2, outer is 2 * 3 =
    // 6, so the input is seen as {1, 6, 4} and src as {6}.
    const Shape in = last ? Shape({1, outer, ext}) : Shape({outer, ext, inner});
    const Shape src = last ? Shape({outer}) : Shape({outer, inner});
    // Rounds up so that a partial vector still gets a work item: inner 10 at width 4 gives 13 / 4
    // = 3 items, the last with 2 elements left to cover.
    const size_t items = static_cast<size_t>(last ? ext : (inner + vec.size - 1) / vec.size);
    unit->SetArgs(ClTensor(in, type, input_, {vec.size}, 0, true),
                  ClTensor(src, type, src_, {vec.size}, 0, true),
                  ClTensor(in, type, output_, {vec.size}, 0, true), static_cast<int>(index),
                  static_cast<unsigned>(items), vec.shift());
    // The last axis has two ranges, positions along the axis and rows. The others have three:
    // vectors within inner, positions along the axis, and outer.
    if (last) {
      unit->SetGuardedGlobal(items, static_cast<size_t>(outer));
    } else {
      unit->SetGuardedGlobal(items, static_cast<size_t>(ext), static_cast<size_t>(outer));
    }
  }

 private:
  SelectScatterOption option_;
  TensorOption input_option_;
  TensorOption src_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer src_;
  Buffer output_;
};

namespace {

// The variable exists for its initializer, which registers the creator during static
// initialization.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "SelectScatter",
                        WrapKernelCreator<KernelImpl, SelectScatterKernel>(&SelectScatter::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
