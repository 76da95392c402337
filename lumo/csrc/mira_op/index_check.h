#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

// The indexing kernels skip positions outside the indexed dimension and write zeros there; the
// framework refuses them. These checks read the index values on the host first.
namespace at_mira {
namespace index_check {

// How the framework reports a bad index value, which differs by operator.
enum class Report {
  kIndexError,     // "index V is out of bounds for dimension D with size S" (advanced indexing)
  kRuntimeError,   // the same text as a RuntimeError (gather, scatter)
  kOutOfRangeSelf,   // "index out of range in self" as an IndexError (index_select)
  kOutOfDataBounds   // "INDICES element is out of DATA bounds, id=V axis_dim=S", naming the first
                     // bad value, as a RuntimeError (index_select's contiguous paths)
};

// Every value of the integer tensor `index` must lie in [low, size) for dimension `dim`:
// low is 0 for index_select and gather, -size for advanced indexing.
void CheckRange(const at::Tensor& index, int64_t dim, int64_t size, bool allow_negative,
                Report report = Report::kIndexError);

}  // namespace index_check
}  // namespace at_mira
