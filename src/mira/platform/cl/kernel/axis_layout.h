#pragma once

// The fold around one axis shared by the search and sort kernels (arg-extrema, sort, top-k): a
// tensor seen as (outer, extent, inner), with the 32-bit limits of their kernel arguments.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mira/shape.h"

namespace mira {
namespace cl {

struct AxisFold {
  int32_t axis = 0;  // The axis, counted from the front.
  int32_t rank = 0;
  int64_t outer = 1;
  int64_t extent = 0;
  int64_t inner = 1;

  bool last() const { return axis == rank - 1; }
  int64_t size() const { return outer * extent * inner; }
};

// Folds `shape` around `axis` (negative counting from the end). An axis outside the rank raises
// the shape's std::out_of_range.
AxisFold FoldAxis(const Shape& shape, int32_t axis);

// Refuses a fold whose element count does not fit the kernels' 32-bit positions and offsets;
// `kernel` names it in the message.
void CheckFold32(const AxisFold& fold, const std::string& kernel);

// Work items along x rounded up to a power-of-two multiple (at most 64), so that the device never
// falls back to groups of one item for a prime count; the kernels guard the tail.
size_t PadWorkItems(int64_t items);

}  // namespace cl
}  // namespace mira
