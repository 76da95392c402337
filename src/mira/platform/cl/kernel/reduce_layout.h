#pragma once

// The axis-group fold and the four device layouts shared by the reduction and vector-norm
// kernels: the input's dimensions fold into at most three groups of alternately reduced and kept
// axes, and the group pattern picks a row, column, outer-and-inner or middle layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/shape.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

class SessionImpl;

// True when the axes (negative counting from `ndim` back) are at most one, consecutive, or
// exactly [0, 2] of a 3-D or [0, 2, 3] of a 4-D input. Axes outside [-ndim, ndim) raise
// std::out_of_range.
bool IsSupportedReduceAxes(const std::vector<int32_t>& axes, size_t ndim);

struct ReduceFold {
  enum class Layout { kRow, kColumn, kOuterInner, kMiddle };

  Layout layout = Layout::kRow;
  // Indices of the reduced groups, in order.
  std::vector<int32_t> reduced_groups;
  // True when the whole tensor forms one reduced group.
  bool whole = false;
  std::vector<long> input_dims;
  std::vector<long> output_dims;
  int64_t reduction_size = 1;
  int channel = 1;
  // Output vector width cap: 1 for the layouts that write one element per work-group.
  uint32_t width_cap = 1;

  // "-DREDUCE_ON_ROW", "-DREDUCE_ON_COL", "-DREDUCE_3DXZ" or "-DREDUCE_ON_3DY".
  const char* LayoutOption() const;
  // "on_row", "on_col", "on_xz" or "on_y": the kernel functions end in it.
  const char* FunctionSuffix() const;
};

// Folds `input` (a zero-dimensional input as one element) for a reduction over `axes` (empty:
// all). Every reduced group of extent 1 with nothing else reduced still gives a reduced group,
// so that each output element is the operation over one element.
ReduceFold FoldReduce(const Shape& input, const std::vector<int32_t>& axes);

// The work items of a reduction layout: the host half of the four device layouts. Rows and
// outer-and-inner groups take one group of 64 items per output; columns and middle groups one
// item per vector of columns, their tail guarded (global: items, 1, planes).
struct ReduceLaunch {
  uint32_t vec_size = 1;
  uint32_t vec_leftover = 0;
  int mult_of_vector_size_x = 0;
  int height = 1;
  uint32_t output_vec = 1;
  bool tail_guarded = false;
  std::vector<size_t> global;
  std::vector<size_t> local;
};
ReduceLaunch PlanReduceLaunch(const ReduceFold& fold);

class KernelUnit;
// Sets the unit's ranges as `launch` plans them.
void SetReduceRanges(KernelUnit& unit, const ReduceLaunch& launch);

// The type in which extrema and their positions compare: one that holds every input value exactly
// (half as float, double as double, integers in their own or a wider type of their signedness).
DataType ExtremumCompareType(DataType input);

class BuildOption;

// The definitions of sort_order.h for sorting elements of `input`: KEY_DTYPE, the type in which
// keys move unchanged, and SORT_PAD, the last key of the order (padding for lines without
// positions).
void AddSortKeyDefinitions(BuildOption& options, DataType input, bool descending);

// Refuses an element type that this device cannot compile (bfloat16 and the 8-bit floats need
// the vendor's extensions); `kernel` and `role` name it in the message.
void CheckReduceDeviceType(const SessionImpl& session, DataType type, const std::string& kernel,
                           const std::string& role);

// Refuses a buffer that is missing or smaller than its tensor; a tensor without elements needs
// no buffer.
void CheckReduceOperand(const TensorOption& option, const Buffer& buffer, const std::string& name);

}  // namespace cl
}  // namespace mira
