/*
 * Turns tensor shapes into the row layout, build text and work sizes that OpenCL normalisation
 * programs are set up with. The folds reduce a shape to three extents, GetRowVector splits a row
 * into vectors, and MakeDenseView and SetRowWork express the result as a kernel argument and an
 * ND-range. NormComputeType picks the type that AddComputeType and ComputeLiteral take. The one
 * object kept between calls is the buffer behind AbsentBuffer.
 */
#include "mira/platform/cl/kernel/norm_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "mira/platform/cl/kernel_impl.h"
#include "mira/platform/cl/session_impl.h"
#include "mira/platform/cl/util.h"
#include "mira/type_traits.h"
#include "mira/util.h"

namespace mira {
namespace cl {

AxisFold FoldAroundAxis(const Shape& shape, int axis) {
  AxisFold fold;
  const int rank = static_cast<int>(shape.ndim());
  // Indexing with the caller's axis comes first, so an axis out of range throws before the loops
  // use it. Shape {2, 3, 4} with axis -2 gives a = 1, outer 2, extent 3 and inner 4.
  fold.extent = shape[axis];
  const int a = axis < 0 ? axis + rank : axis;
  for (int i = 0; i < a; ++i) fold.outer *= shape[i];
  for (int i = a + 1; i < rank; ++i) fold.inner *= shape[i];
  fold.last = a == rank - 1;
  return fold;
}

ChannelFold FoldChannels(const TensorOption& option) {
  ChannelFold fold;
  fold.n = option.shape_[0];
  fold.c = option.shape_[1];
  // A zero sample or channel count yields a zero plane instead of a division by zero; [2, 3, 4, 5]
  // yields 120 / 6 = 20.
  fold.s = fold.n * fold.c == 0 ? 0 : option.size() / (fold.n * fold.c);
  return fold;
}

RowVector GetRowVector(int64_t extent) {
  RowVector row;
  row.vec = GetFlatVector(extent);
  if (extent > 0) row.count = static_cast<uint32_t>(extent / row.vec.size);
  return row;
}

DataType NormComputeType(std::initializer_list<DataType> types) {
  for (DataType type : types) {
    if (type == DataType::kDouble) return DataType::kDouble;
  }
  return DataType::kFloat;
}

uint64_t AddComputeType(BuildOption& options, DataType type) {
  options.AddDefinition("COMPUTE_TYPE", GetDataTypeCode(type));
  return static_cast<uint64_t>(TypeTraitsHelper::GetSize(type));
}

std::string ComputeLiteral(double value, DataType type) {
  if (type != DataType::kDouble) return MakeFloatStr(static_cast<float>(value), 9);
  // NaN and infinity need names of their own, because %a prints them as words that are not numeric
  // literals.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INFINITY" : "(-INFINITY)";
  // Hexadecimal text is the double itself, with no decimal rounding on either side.
  char text[40];
  // The parentheses keep a minus sign attached to the number wherever the text is substituted into
  // an expression.
  std::snprintf(text, sizeof(text), "(%a)", value);
  return text;
}

uint64_t VectorBytes(uint32_t lanes, uint64_t count, uint64_t lane_bytes) {
  return count * (lanes == 3 ? 4 : lanes) * lane_bytes;
}

bool FitsLocalMemory(const SessionImpl& session, uint64_t stated, uint64_t needed) {
  return std::max(stated, needed) <= session.local_mem_size_;
}

ClTensor MakeDenseView(const std::vector<int64_t>& dims, const TensorOption& option,
                       const Buffer& buffer, uint32_t vec) {
  std::vector<long> extents(dims.begin(), dims.end());
  return ClTensor(Shape(extents), option.data_type_, buffer, {vec}, 0, true);
}

void SetRowWork(KernelUnit& unit, int64_t rows) {
  unit.local_ = KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), 1, 1});
  unit.global_ =
      KernelUnit::VectorToNDRange({static_cast<size_t>(kRowBlock), static_cast<size_t>(rows), 1});
}

void CheckNormOperand(const std::string& kernel, const char* role, const TensorOption& option,
                      const Buffer& buffer, bool optional) {
  if (optional && buffer.IsEmpty()) return;
  CheckFlatMemory(kernel, {role, option, buffer});
}

void BindViewsFailed(const KernelUnit& unit, int status) {
  throw std::runtime_error(
      MakeMessage("Set ", unit.name_, " kernel arguments fail, reason: ", StrErrcode(status)));
}

Buffer& AbsentBuffer() {
  // Callers share this one object, so assigning a real buffer through the returned reference would
  // change what the others see.
  static Buffer none;
  return none;
}

void MakeIdleUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                  const std::string& key, const std::vector<std::string>& sources,
                  const BuildOption& options, const std::string& function) {
  // The sub-kernel is still created from the given sources; the zero global size is what leaves it
  // without work.
  kernel.MakeSubKernel(session, key, sources, options, function)->SetGlobal({0}, {});
}

}  // namespace cl
}  // namespace mira
