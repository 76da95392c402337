/*
 * Checks scatter operands and translates their shapes into what the device programs need to find
 * source and output elements. Shapes are handled innermost dimension first, so the axis is
 * renumbered from that end throughout. The constructor derives the grid extents, stride tables and
 * fold sizes once, and the remaining methods hand them to the device.
 */
#include "mira/platform/cl/kernel/scatter_layout.h"

#include <algorithm>
#include <stdexcept>

#include "mira/platform/cl/kernel/data_movement_util.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel/index_util.h"
#include "mira/util.h"

namespace mira {
namespace cl {

void CheckScatterOperands(const std::string& kernel, int32_t axis, const TensorOption& self,
                          const Buffer& self_buffer, const TensorOption& index,
                          const Buffer& index_buffer, const TensorOption& source,
                          const Buffer& source_buffer, const TensorOption& out,
                          const Buffer& out_buffer) {
  const std::vector<long> in = Innermost(index.shape_);
  const std::vector<long> src = Innermost(source.shape_);
  const std::vector<long> dst = Innermost(out.shape_);
  const size_t r = dst.size();
  // Rank 3 with axis 0 gives k = 2, the outermost entry of the reversed shapes.
  const size_t k = r - 1 - static_cast<size_t>(GetRealAxis(axis, r));
  // The rank tests come first because the loop reads in, src and dst at the same positions and is
  // skipped once fits is false. With output [4, 5] and axis 0, an index of [9, 5] and a source of
  // [9, 6] pass: 9 exceeds 4 only on the axis, where index values choose the position.
  bool fits = Innermost(self.shape_) == dst && in.size() == r && src.size() == r;
  for (size_t d = 0; fits && d < r; ++d) {
    fits = in[d] <= src[d] && (d == k || in[d] <= dst[d]);
  }
  if (!fits) {
    throw std::runtime_error(MakeMessage(
        kernel,
        " needs self and output of one shape and an index no larger than the source, nor "
        "than the output off the axis; got self ",
        self.shape_.Str(), ", index ", index.shape_.Str(), ", source ", source.shape_.Str(),
        ", output ", out.shape_.Str()));
  }
  CheckMovementOperand(self, self_buffer, "self");
  CheckIndexOperand(index, index_buffer, "index");
  CheckMovementOperand(source, source_buffer, "source");
  CheckMovementOperand(out, out_buffer, "output");
}

std::string ScatterOpCode(int32_t reduction) {
  static const char* const kNames[] = {"NONE", "SUM", "PROD", "MAX", "MIN"};
  // The value indexes kNames directly, so the range test must precede the lookup and grow along
  // with the table.
  if (reduction < 0 || reduction > 4) {
    throw std::invalid_argument(MakeMessage("Unsupport scatter operator type: ", reduction));
  }
  return kNames[reduction];
}

namespace {

// Entries past the rank stay 0, so coordinates there add nothing to an offset: a one-dimensional
// float tensor gives {4, 0, 0}. dims must be at least the rank.
std::vector<uint32_t> StrideTable(const std::vector<long>& innermost, DataType type, int dims) {
  std::vector<uint32_t> table(dims, 0);
  const std::vector<int64_t> strides = DenseByteStrides(innermost, type);
  for (size_t i = 0; i < strides.size(); ++i) table[i] = static_cast<uint32_t>(strides[i]);
  return table;
}

}  // namespace

ScatterLayout::ScatterLayout(int32_t axis, const TensorOption& index, const TensorOption& source,
                             const TensorOption& out)
    : index_type_(index.data_type_) {
  const std::vector<long> in = Innermost(index.shape_);
  const int r = static_cast<int>(in.size());
  axis_ = r - 1 - GetRealAxis(axis, r);
  dims_ = std::max(r, 3);
  // Taken from the output, not the index, because index values are positions along the output's
  // axis.
  axis_size_ = static_cast<int>(Innermost(out.shape_)[axis_]);
  x_ = in[0];
  y_ = r > 1 ? in[1] : 1;
  z_ = 1;
  // Folds the outer dimensions into z: an index of [2, 3, 4, 5, 6] gives x = 6, y = 5 and z = 4 *
  // 3 * 2 = 24.
  for (int d = 2; d < r; ++d) z_ *= in[d];
  src_strides_ = StrideTable(Innermost(source.shape_), source.data_type_, dims_);
  out_strides_ = StrideTable(Innermost(out.shape_), out.data_type_, dims_);
  fold_shapes_ = FoldShapes(in);
}

std::vector<Buffer> ScatterLayout::MakeTables(const std::shared_ptr<SessionImpl>& session) const {
  // Callers pick the tables by position, 0 to 2, so this order is part of the contract.
  return MakeDeviceTables(session, {src_strides_, out_strides_, fold_shapes_});
}

ClTensor ScatterLayout::IndexView(const Buffer& index) const {
  // Has the same extents as the range in SetGlobal, so a grid position addresses the index element
  // directly.
  return ClTensor(Shape({z_, y_, x_}), index_type_, index, {1}, 0, true);
}

void ScatterLayout::SetGlobal(KernelUnit& unit) const { SetPaddedGlobal(unit, x_, y_, z_); }

}  // namespace cl
}  // namespace mira
