#include "mira/platform/cl/kernel/axis_layout.h"

#include <limits>
#include <stdexcept>

#include "mira/util.h"

namespace mira {
namespace cl {

AxisFold FoldAxis(const Shape& shape, int32_t axis) {
  AxisFold fold;
  fold.extent = shape[axis];
  fold.rank = static_cast<int32_t>(shape.ndim());
  fold.axis = axis < 0 ? axis + fold.rank : axis;
  for (int32_t d = 0; d < fold.axis; ++d) fold.outer *= shape[d];
  for (int32_t d = fold.axis + 1; d < fold.rank; ++d) fold.inner *= shape[d];
  return fold;
}

void CheckFold32(const AxisFold& fold, const std::string& kernel) {
  // Byte offsets of 8-byte elements must fit too.
  if (fold.size() > std::numeric_limits<int32_t>::max() / 8) {
    throw std::runtime_error(MakeMessage(kernel, " supports at most ",
                                         std::numeric_limits<int32_t>::max() / 8, " elements, got ",
                                         fold.size()));
  }
}

size_t PadWorkItems(int64_t items) {
  int64_t group = 1;
  while (group < items && group < 64) group <<= 1;
  return static_cast<size_t>((items + group - 1) / group * group);
}

}  // namespace cl
}  // namespace mira
