#include "mira/platform/cl/kernel/arg_extremum.h"

#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/axis_layout.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/reduce_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

namespace {

constexpr size_t kBlockSize = 64;

// Positions are carried in an integer type of the comparison type's width, so that the device
// can select them with the comparison's lane mask.
DataType IndexType(DataType accum) {
  if (accum == DataType::kUInt64) return DataType::kUInt64;
  return TypeTraitsHelper::GetSize(accum) == 8 ? DataType::kInt64 : DataType::kUInt32;
}

}  // namespace

void CompileArgExtremum(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                        const ArgExtremumNames& names, int32_t axis, const TensorOption& input,
                        const Buffer& input_buffer, const TensorOption& output,
                        const Buffer& output_buffer) {
  const AxisFold fold = FoldAxis(input.shape_, axis);
  CheckReduceDeviceType(*session, input.data_type_, kernel.name(), "input");
  CheckReduceDeviceType(*session, output.data_type_, kernel.name(), "output");
  CheckFold32(fold, kernel.name());
  const DataType accum = ExtremumCompareType(input.data_type_);
  const DataType index = IndexType(accum);

  const bool row = fold.last();
  // The vector width follows the input's last extent; the leftover the folded innermost one.
  const int64_t last = input.shape_[-1];
  const FlatVector vec = GetFlatVector(std::max<int64_t>(last, 1));
  const int64_t folded_x = row ? fold.extent : fold.inner;
  const uint32_t leftover = static_cast<uint32_t>(folded_x % vec.size);
  const int mult = static_cast<int>(fold.extent / vec.size);

  CheckOperandElements(output.shape_, fold.outer * fold.inner, kernel.name(), "output");
  Shape in_shape = input.shape_;
  Shape out_shape = output.shape_.ndim() == 0 ? Shape({1}) : output.shape_;
  if (row) {
    in_shape.Reshape_({1, static_cast<long>(fold.outer), static_cast<long>(fold.extent)});
    out_shape.Reshape_({1, static_cast<long>(fold.outer), 1});
  } else {
    in_shape.Reshape_({static_cast<long>(fold.outer), static_cast<long>(fold.extent),
                       static_cast<long>(fold.inner)});
    out_shape.Reshape_({static_cast<long>(fold.outer), 1, static_cast<long>(fold.inner)});
  }
  CheckReduceOperand(input, input_buffer, "input");
  CheckReduceOperand(output, output_buffer, "output");

  BuildOption options;
  // The row kernel's leftover is a definition; the general kernel's an argument.
  if (row) options.AddDefinitionAutoType("VEC_SIZE_LEFTOVER", static_cast<int>(leftover));
  options.AddDefinitionAutoType("VEC_SIZE", static_cast<int>(vec.size))
      .AddDefinitionAutoType("BLOCK_SIZE", static_cast<int>(kBlockSize))
      .AddDefinition("ACCUM_DTYPE", GetDataTypeCode(accum))
      .AddDefinition("INDEX_DTYPE", GetDataTypeCode(index))
      .AddDefinition("DTYPE", GetDataTypeCode(input.data_type_))
      .AddDefinition("DTYPE_OUT", GetDataTypeCode(output.data_type_))
      .AddOptionIf(TypeTraitsHelper::GetSize(accum) == 8, "-DARG_WIDE");
  const char* function = row ? names.row_function : names.function;
  std::shared_ptr<KernelUnit> unit = kernel.MakeSubKernel(
      session, ConcatenateStrings("::", names.kernel, "test"), names.sources, options, function);

  if (out_shape.size() == 0) {
    unit->SetGlobal({0}, {});
    return;
  }
  if (fold.extent == 0) {
    throw std::runtime_error(MakeMessage(kernel.name(), " over an empty axis has no result: input ",
                                         input.shape_.Str()));
  }
  ClTensor in_view(in_shape, input.data_type_, input_buffer, {vec.size}, 0, true);
  ClTensor out_view(out_shape, output.data_type_, output_buffer, {row ? 1u : vec.size}, 0, true);
  if (row) {
    unit->SetArgs(in_view, out_view, static_cast<int>(fold.extent), mult);
  } else {
    unit->SetArgs(in_view, out_view, static_cast<int>(fold.extent), mult,
                  static_cast<int>(leftover));
  }
  if (row) {
    unit->local_ = KernelUnit::VectorToNDRange({kBlockSize, 1, 1});
    unit->global_ = KernelUnit::VectorToNDRange({kBlockSize, static_cast<size_t>(fold.outer), 1});
  } else {
    const int64_t items = (fold.inner + vec.size - 1) / vec.size;
    unit->SetGuardedGlobal(static_cast<size_t>(items), 1, static_cast<size_t>(fold.outer));
  }
}

}  // namespace cl
}  // namespace mira
