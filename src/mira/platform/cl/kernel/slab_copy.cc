#include "mira/platform/cl/kernel/slab_copy.h"

#include <stdexcept>

#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/copy.h"
#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/util.h"

namespace mira {
namespace cl {
namespace {

// A tensor folded around the axis: {Z, Y, X} = {outer, length, inner}, or {1, outer, length}
// for the innermost axis so that rows stay vectorisable.
Shape Fold(const std::vector<long>& dims, int32_t axis) {
  long outer = 1;
  long inner = 1;
  for (int32_t i = 0; i < axis; ++i) outer *= dims[i];
  for (size_t i = axis + 1; i < dims.size(); ++i) inner *= dims[i];
  if (static_cast<size_t>(axis) + 1 == dims.size()) return Shape({1, outer, dims[axis]});
  return Shape({outer, dims[axis], inner});
}

// Elements of one outer index of a slab: its length along the axis times the inner extent.
long SlabElements(const std::vector<long>& dims, int32_t axis) {
  long n = 1;
  for (size_t i = axis; i < dims.size(); ++i) n *= dims[i];
  return n;
}

}  // namespace

int32_t SlabAxis(const TensorOption& whole, int32_t axis) {
  Shape shape = whole.shape_;
  shape[axis];  // throws for an axis outside [-ndim, ndim)
  return axis < 0 ? axis + static_cast<int32_t>(shape.ndim()) : axis;
}

void CheckSlabs(const std::string& kernel, int32_t axis, const TensorOption& whole,
                const Buffer& whole_buffer, const std::vector<TensorOption>& parts,
                const std::vector<Buffer>& part_buffers, bool parts_are_inputs) {
  const std::string part_label = kernel + (parts_are_inputs ? "/x" : "/y");
  const std::string whole_label = kernel + (parts_are_inputs ? "/y" : "/x");
  if (parts.empty()) throw std::runtime_error(kernel + " needs at least one tensor!");
  if (parts.size() != part_buffers.size()) {
    throw std::runtime_error(MakeMessage(kernel, " got ", parts.size(), " tensor options and ",
                                         part_buffers.size(), " buffers!"));
  }
  const int32_t a = SlabAxis(whole, axis);
  const std::vector<long>& dims = whole.shape_.dims();
  CheckMovementOperand(whole, whole_buffer, whole_label);
  long length = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::vector<long>& part = parts[i].shape_.dims();
    bool fits = part.size() == dims.size();
    for (size_t d = 0; fits && d < dims.size(); ++d) {
      fits = static_cast<int32_t>(d) == a || part[d] == dims[d];
    }
    if (!fits) {
      throw std::runtime_error(MakeMessage(kernel, " tensor ", i, " of shape ", part,
                                           " does not match the shape ", dims, " outside axis ", a,
                                           "!"));
    }
    length += part[a];
    CheckMovementOperand(parts[i], part_buffers[i], part_label);
  }
  // Concatenated parts fill the whole, which would otherwise keep rows nothing writes; split parts
  // may leave the end of the whole unread.
  if (length > dims[a] || (parts_are_inputs && length != dims[a])) {
    throw std::runtime_error(
        MakeMessage(kernel, " tensors hold ", length, " slices along axis ", a,
                    length > dims[a] ? ", more than the " : ", fewer than the ", dims[a], " of ",
                    whole_label, "!"));
  }
}

void AddSlabUnits(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session, int32_t axis,
                  const TensorOption& whole, const Buffer& whole_buffer,
                  const std::vector<TensorOption>& parts, const std::vector<Buffer>& part_buffers,
                  bool parts_are_inputs) {
  const int32_t a = SlabAxis(whole, axis);
  const Shape whole_fold = Fold(whole.shape_.dims(), a);
  const int64_t whole_size = TypeTraitsHelper::GetSize(whole.data_type_);
  CheckDeviceDataType(*session, whole.data_type_, kernel.name());
  uint32_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Shape fold = Fold(parts[i].shape_.dims(), a);
    const int64_t x = fold[2];
    const DataType type = parts[i].data_type_;
    CheckDeviceDataType(*session, type, kernel.name());
    const CopyVector vec = GetCopyVector(x);
    BuildOption options;
    options.AddDefinitionAutoType("VEC_SIZE", static_cast<unsigned long>(vec.size))
        .AddDefinition("IN_DTYPE", GetDataTypeCode(parts_are_inputs ? type : whole.data_type_))
        .AddDefinition("DTYPE", GetDataTypeCode(parts_are_inputs ? whole.data_type_ : type))
        .AddOption("-DGUARD_X");
    AddRowShiftOption(options, vec.size, vec.leftover);
    std::shared_ptr<KernelUnit> unit =
        kernel.MakeSubKernel(session, ConcatenateStrings("::", kernel.name(), "test"),
                             {"common.h", "copy.cl"}, options, "copy_kernel");
    if (fold.size() == 0) {
      // Nothing to copy; the part may have no buffer.
      unit->SetGlobal({0}, {});
    } else {
      const ClTensor part_view(fold, type, part_buffers[i], {vec.size}, 0, true);
      const ClTensor whole_view(whole_fold, whole.data_type_, whole_buffer, {vec.size}, offset,
                                true);
      const size_t items = static_cast<size_t>((x + vec.size - 1) / vec.size);
      if (parts_are_inputs) {
        unit->SetArgs(part_view, whole_view, vec.shift(), static_cast<unsigned>(items));
      } else {
        unit->SetArgs(whole_view, part_view, vec.shift(), static_cast<unsigned>(items));
      }
      unit->SetGuardedGlobal(items, static_cast<size_t>(fold[1]),
                             static_cast<size_t>(fold[0]));
    }
    // The next part starts after this one's length times inner extent; CheckSlabs has bounded
    // the sum by the whole's byte size.
    offset += static_cast<uint32_t>(whole_size * SlabElements(parts[i].shape_.dims(), a));
  }
}

}  // namespace cl
}  // namespace mira
