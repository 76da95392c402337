#pragma once

// Layout code shared by the softmax and normalisation kernels: folding a tensor around one axis,
// the row vector split (a head of L elements, then M vectors of VEC), dense views of the folded
// shapes, one work-group of 64 items per row, and the local-memory budget of a cached row.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/platform/cl/build_option.h"
#include "mira/platform/cl/cl_tensor.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel_unit.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class SessionImpl;

// Work items of one row work-group; the programs take it as BLOCK_SIZE.
constexpr int kRowBlock = 64;

// A tensor seen as (outer, extent, inner) around one axis.
struct AxisFold {
  int64_t outer = 1;
  int64_t extent = 1;
  int64_t inner = 1;
  bool last = false;  // the axis is the innermost dimension
};
// Throws std::out_of_range for an axis outside [-rank, rank), as the shape's axis rule does.
AxisFold FoldAroundAxis(const Shape& shape, int axis);

// A tensor seen as [N, C, S]: samples, channels and the plane of the remaining extents.
// Throws std::out_of_range for a rank below 2.
struct ChannelFold {
  int64_t n = 0;
  int64_t c = 0;
  int64_t s = 0;
};
ChannelFold FoldChannels(const TensorOption& option);

// A row of `extent` elements as a head of `vec.leftover` elements and `count` vectors.
struct RowVector {
  FlatVector vec;
  uint32_t count = 0;  // M
};
RowVector GetRowVector(int64_t extent);

// The type the programs of norm_common.h compute in for operands of `types`: double when one of
// them is double (float64 stays float64), float otherwise (half is a storage format).
DataType NormComputeType(std::initializer_list<DataType> types);
// Adds COMPUTE_TYPE for `type` to `options`; returns the bytes of one compute-type value.
uint64_t AddComputeType(BuildOption& options, DataType type);
// `value` as an OpenCL C literal of the compute type `type`, rounded once to it.
std::string ComputeLiteral(double value, DataType type);

// Bytes of `count` vectors of `lanes` elements of `lane_bytes` each; a three-lane vector takes
// the room of four.
uint64_t VectorBytes(uint32_t lanes, uint64_t count, uint64_t lane_bytes = 4);

// Whether a program that caches rows fits the session's local memory: both the budget its
// definition states and what the program really declares (the caches and reduction arrays,
// three-lane vectors at their four-lane size) must fit.
bool FitsLocalMemory(const SessionImpl& session, uint64_t stated, uint64_t needed);

// A dense view of `dims` (outermost first) bound innermost first, with `vec` lanes along x.
ClTensor MakeDenseView(const std::vector<int64_t>& dims, const TensorOption& option,
                       const Buffer& buffer, uint32_t vec);

// One work-group of kRowBlock items per row: local {64, 1, 1}, global {64, rows, 1}.
void SetRowWork(KernelUnit& unit, int64_t rows);

// Refuses an operand that the device would read or write outside its memory. An absent
// optional operand (`optional` and no buffer) passes.
void CheckNormOperand(const std::string& kernel, const char* role, const TensorOption& option,
                      const Buffer& buffer, bool optional = false);

// Binds `locals` (local-memory arguments), then `views`, then `values`, from argument 0 of
// `unit`; for programs whose optional operands vary the argument list.
void BindViewsFailed(const KernelUnit& unit, int status);
template <typename... Values>
void BindRowArgs(KernelUnit& unit, const std::vector<LocalMemory>& locals,
                 const std::vector<ClTensor>& views, const Values&... values) {
  unsigned int index = 0;
  int status = 0;
  for (const LocalMemory& local : locals) {
    if (status == 0) status = SetKernelArg(unit.kernel_(), index, local);
  }
  if (status == 0) status = SetKernelArg(unit.kernel_(), index, views);
  if (status == 0) status = SetKernelArgsHelper(unit.kernel_(), index, values...);
  if (status != 0) BindViewsFailed(unit, status);
}

// The handle of an absent operand, for kernels that pass one to a base that copies it.
Buffer& AbsentBuffer();

// A unit that does nothing when enqueued, for work without elements.
void MakeIdleUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                  const std::string& key, const std::vector<std::string>& sources,
                  const BuildOption& options, const std::string& function);

}  // namespace cl
}  // namespace mira
