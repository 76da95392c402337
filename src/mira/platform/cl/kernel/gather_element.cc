/*
 * Gathers single elements from an input tensor through an index tensor, as an OpenCL kernel whose
 * geometry is mostly compiled into the program. Verify checks types, operands and shapes; Compile
 * then turns the input's strides and the output's extents into preprocessor definitions, builds
 * one kernel unit and sizes its range. The two anonymous helpers normalise shapes: DimsOf removes
 * the zero-dimensional case before an axis is resolved, and Fold brings the extents down to the
 * three that size the global range. The constant at the end registers the creator under the
 * kernel's name.
 */
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/module.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

// Gather of single elements along one axis; the index has the output's shape.
class GatherElementKernel : public KernelImpl {
 public:
  GatherElementKernel(const GatherElementOption& option, const TensorOption& input_option,
                      const Buffer& input_buffer, const TensorOption& index_option,
                      const Buffer& index_buffer, const TensorOption& output_option,
                      Buffer& output_buffer)
      : KernelImpl("GatherElement"),
        option_(option),
        input_option_(input_option),
        index_option_(index_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        index_buffer_(index_buffer),
        output_buffer_(output_buffer) {}
  ~GatherElementKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 private:
  GatherElementOption option_;
  TensorOption input_option_;
  TensorOption index_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer index_buffer_;
  Buffer output_buffer_;
};

namespace {

// A zero-dimensional tensor is read as one element of rank 1.
std::vector<long> DimsOf(const TensorOption& option) {
  return option.shape_.ndim() == 0 ? std::vector<long>{1} : option.shape_.dims();
}

// The extents folded to three: ranks up to 3 padded with leading 1s, higher ranks one flat row.
std::vector<long> Fold(const std::vector<long>& dims) {
  // Shape's size is the product of the extents, so [2, 3, 4, 5] becomes {1, 1, 120}, while [3, 4]
  // becomes {1, 3, 4}. The result has three entries for each rank, which lets Compile index it
  // without a rank check.
  if (dims.size() > 3) return {1, 1, static_cast<long>(Shape(dims).size())};
  std::vector<long> folded(3 - dims.size(), 1);
  folded.insert(folded.end(), dims.begin(), dims.end());
  return folded;
}

}  // namespace

bool GatherElementKernel::Verify() const {
  if (input_option_.data_type_ != output_option_.data_type_) {
    throw std::runtime_error("gather x and y tensor data type must be the same!");
  }
  CheckMovementOperand(input_option_, input_buffer_, "input");
  CheckIndexOperand(index_option_, index_buffer_, "index");
  CheckMovementOperand(output_option_, output_buffer_, "output");
  // Every output coordinate but the gathered one must lie inside the input.
  const std::vector<long> in = DimsOf(input_option_);
  const std::vector<long> out = DimsOf(output_option_);
  // The axis is resolved against DimsOf's rank, so a scalar input counts as rank 1 here just as it
  // does in Compile.
  const int32_t axis = GetRealAxis(option_.axis_, in.size());
  // The rank comparison comes first and stops the loop when it fails, since the loop indexes both
  // vectors with the same d. For input [2, 3, 4] and axis 1, an output of [2, 7, 4] fits because
  // the gathered extent is free, but [3, 3, 4] does not.
  bool fits = in.size() == out.size() && DimsOf(index_option_) == out;
  for (size_t d = 0; fits && d < in.size(); ++d) {
    fits = static_cast<int32_t>(d) == axis || out[d] <= in[d];
  }
  if (!fits) {
    throw std::runtime_error(MakeMessage(
        "GatherElement needs an index of the output's shape, no larger than the input but along "
        "the axis; got input ",
        input_option_.shape_.Str(), ", index ", index_option_.shape_.Str(), ", output ",
        output_option_.shape_.Str()));
  }
  return true;
}

void GatherElementKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const DataType type = input_option_.data_type_;
  const DataType index_type = index_option_.data_type_;
  CheckDeviceDataType(*session, type, "input");
  const std::vector<long> in = DimsOf(input_option_);
  const std::vector<long> out = DimsOf(output_option_);
  const int r = static_cast<int>(in.size());
  const int32_t a = GetRealAxis(option_.axis_, in.size());

  BuildOption options;
  options.AddDefinitionAutoType("NDIM", r);
  options.AddDefinition("DTYPE", GetDataTypeCode(type));
  options.AddDefinition("DTYPE_INDICES", GetDataTypeCode(index_type));
  const int64_t item_size = TypeTraitsHelper::GetSize(type);
  std::string sequence;
  std::vector<int64_t> in_strides(r);
  // Strides are in bytes and numbered from the innermost dimension outwards, the reverse of the
  // order in the shape. Input [2, 3, 4] with 4-byte elements gives 4, 16 and 48.
  int64_t in_stride = item_size;
  for (int i = 0; i < r; ++i) {
    in_strides[i] = in_stride;
    in_stride *= in[r - 1 - i];
  }
  int64_t folded = 1;
  for (int i = 0; i < r; ++i) {
    // The definition is added before the multiplication, so entry i is the number of output
    // elements that one step along dimension i spans. Output [2, 5, 4] gives 1, 4 and 20.
    options.AddDefinitionAutoType("FOLDED_SHAPE_" + std::to_string(i), static_cast<long>(folded));
    folded *= out[r - 1 - i];
  }
  // Lists the dimensions from outermost to innermost, for example 2,1,0 for rank 3, in the same
  // innermost-is-0 numbering as the strides.
  for (int i = r - 1; i >= 0; --i) sequence += std::to_string(i) + (i > 0 ? "," : "");
  options.AddDefinition("DIM_SEQUENCE", sequence);
  for (int i = 0; i < r; ++i) {
    options.AddDefinitionAutoType("IN0_STRIDE_" + std::to_string(i),
                                  static_cast<long>(in_strides[i]));
  }
  std::shared_ptr<KernelUnit> unit = MakeSubKernel(
      session, ConcatenateStrings("::", name(), "test"),
      {"static_assert.h", "nargs.h", "common.h", "gather_element.cl"}, options, "gather_element");
  const std::vector<long> out_fold = Fold(out);
  // With an empty output the unit still exists but gets a zero range and no arguments.
  if (Shape(out_fold).size() == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const long items = out_fold[2];
  // The axis is passed as r - 1 - a to match the reversed numbering of the definitions: axis 0 of
  // a rank 3 tensor becomes 2. The extent in[a] goes along with it, since Verify does not tie the
  // output's extent there to the input's.
  unit->SetArgs(ClTensor(Shape(Fold(in)), type, input_buffer_, {1}, 0, true),
                ClTensor(Shape(out_fold), index_type, index_buffer_, {1}, 0, true),
                ClTensor(Shape(out_fold), type, output_buffer_, {1}, 0, true), r - 1 - a,
                static_cast<int>(in[a]), static_cast<int>(items));
  SetPaddedGlobal(*unit, items, out_fold[1], out_fold[0]);
}

namespace {

const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "GatherElement",
                        WrapKernelCreator<KernelImpl, GatherElementKernel>(&GatherElement::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
