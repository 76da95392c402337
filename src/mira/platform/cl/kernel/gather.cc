/*
 * Copies slices selected by an index tensor along one axis of the input. Compile folds the input
 * to outer, axis and inner extents and the index to rows of positions, checks that the output has
 * the matching number of elements, and then chooses between two programs. Slices of a single
 * element use the "gather_x" form, longer ones the "gather" form, which copies the inner run in
 * vectors. An empty result still gets a unit, but one without work.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/kernel/base/indexing.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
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

// Index-select: whole slices along one axis, chosen by rows of positions. The output is laid
// out [index row][outer][position][inner].
class GatherKernel : public KernelImpl {
 public:
  GatherKernel(const GatherOption& option, const TensorOption& input_option,
               const Buffer& input_buffer, const TensorOption& index_option,
               const Buffer& index_buffer, const TensorOption& output_option, Buffer& output_buffer)
      : KernelImpl("Gather"),
        option_(option),
        input_option_(input_option),
        index_option_(index_option),
        output_option_(output_option),
        input_buffer_(input_buffer),
        index_buffer_(index_buffer),
        output_buffer_(output_buffer) {}
  ~GatherKernel() override = default;

  bool Verify() const override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

 private:
  GatherOption option_;
  TensorOption input_option_;
  TensorOption index_option_;
  TensorOption output_option_;
  Buffer input_buffer_;
  Buffer index_buffer_;
  Buffer output_buffer_;
};

bool GatherKernel::Verify() const {
  CheckSameDataType(input_option_, output_option_, name());
  CheckMovementOperand(input_option_, input_buffer_, "input");
  CheckIndexOperand(index_option_, index_buffer_, "index");
  CheckMovementOperand(output_option_, output_buffer_, "output");
  return true;
}

void GatherKernel::Compile(std::shared_ptr<SessionImpl> session) {
  const DataType type = input_option_.data_type_;
  CheckDeviceDataType(*session, type, "input");
  const std::vector<long>& dims = input_option_.shape_.dims();
  const int32_t axis = GetRealAxis(option_.axis_, dims.size());
  const long extent = dims[axis];
  // For an input of {2, 5, 3} and axis 1, outer is 2, extent is 5 and inner is 3.
  long outer = 1;
  long inner = 1;
  for (int32_t d = 0; d < axis; ++d) outer *= dims[d];
  for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
  // The index is read as rows of its last extent; a rank-0 index is one row of one position.
  const std::vector<long>& index_dims = index_option_.shape_.dims();
  const long positions = index_dims.empty() ? 1 : index_dims.back();
  // An index of {4, 6} gives 4 rows of 6 positions. With a last extent of 0 the divisor becomes 1,
  // and the element count of 0 then yields 0 rows.
  const long rows = ElementCount(index_option_) / (positions == 0 ? 1 : positions);
  // When the axis is last, the inner product is empty and inner is 1 too. The second test also
  // catches trailing dimensions that all have extent 1.
  const bool row_layout = axis + 1 == static_cast<int32_t>(dims.size()) || inner == 1;
  const std::vector<long> out_fold = row_layout ? std::vector<long>{rows, outer, positions}
                                                : std::vector<long>{rows, outer, positions, inner};
  Shape out_shape = output_option_.shape_.ndim() == 0 ? Shape({1}) : output_option_.shape_;
  // Only element counts are compared, so the output may have any shape of the right size. The {2,
  // 5, 3} input with the {4, 6} index needs 4 * 2 * 6 * 3 = 144 elements.
  if (out_shape.size() != Shape(out_fold).size()) {
    throw std::runtime_error(MakeMessage("Gather output ", output_option_.shape_.Str(), " holds ",
                                         out_shape.size(), " elements, expected ",
                                         Shape(out_fold).size()));
  }
  // Vectors are sized by the inner run, whose elements are adjacent in both input and output. In
  // the row form, neighbouring outputs may come from distant positions, so the default vector is
  // kept.
  const FlatVector vec = row_layout ? FlatVector{} : GetFlatVector(inner);
  BuildOption options;
  options.AddDefinition("DTYPE", GetDataTypeCode(type));
  options.AddDefinition("DTYPE_INDICES", GetDataTypeCode(index_option_.data_type_));
  options.AddOptionIf(rows == 1, "-DROWS_ONE").AddOptionIf(outer == 1, "-DOUTER_ONE");
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size));
  AddRowShiftOption(options, vec.size, vec.leftover);
  std::shared_ptr<KernelUnit> unit =
      MakeSubKernel(session, ConcatenateStrings("::", name(), "test"), {"common.h", "gather.cl"},
                    options, row_layout ? "gather_x" : "gather");
  // Without elements the unit stays without work items (and an empty tensor without buffer).
  if (Shape(out_fold).size() == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  const std::vector<long> in_fold =
      row_layout ? std::vector<long>{outer, extent} : std::vector<long>{outer, extent, inner};
  // The inner run is rounded up to whole vectors: 10 elements in vectors of 4 take 3 items.
  const long items = row_layout ? positions : (inner + vec.size - 1) / vec.size;
  // The views put the folded shapes over the caller's buffers, so the programs see a fixed rank
  // whatever the rank of the tensors.
  const ClTensor in_view(Shape(in_fold), type, input_buffer_, {vec.size}, 0, true);
  const ClTensor index_view(Shape({rows, positions}), index_option_.data_type_, index_buffer_, {1},
                            0, true);
  const ClTensor out_view(Shape(out_fold), type, output_buffer_, {vec.size}, 0, true);
  if (row_layout) {
    unit->SetArgs(in_view, index_view, out_view, static_cast<int>(extent),
                  static_cast<int>(items));
    // The output's three folded extents map directly to the range, innermost first.
    SetPaddedGlobal(*unit, items, outer, rows);
  } else {
    // Derived from the same size and leftover as the build option above; the two must stay in
    // step.
    const int shift = static_cast<int>(RowShift(vec.size, vec.leftover));
    unit->SetArgs(in_view, index_view, out_view, static_cast<int>(extent), static_cast<int>(items),
                  static_cast<int>(outer), shift);
    // Four output extents have to fit three range dimensions, so rows and outer share the last: 4
    // rows and an outer of 2 give 8. The outer extent is also passed as an argument, which allows
    // that index to be split again.
    SetPaddedGlobal(*unit, items, positions, rows * outer);
  }
}

namespace {

// Makes the kernel available to ClModule as "Gather" when the constant is initialised.
const bool kRegistered = [] {
  RegisterKernelCreator(ClModule::singleton(), "Gather",
                        WrapKernelCreator<KernelImpl, GatherKernel>(&Gather::Create));
  return true;
}();

}  // namespace

}  // namespace cl
}  // namespace mira
