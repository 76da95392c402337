/*
 * Refuses an index tensor with a value outside a dimension: the values are copied to the host,
 * their minimum and maximum are compared with the bounds, and the caller's Report selects the
 * error raised.
 */
#include "mira_op/index_check.h"

#include <ATen/ops/aminmax.h>

#include <tuple>

namespace at_mira {
namespace index_check {

void CheckRange(const at::Tensor& index, int64_t dim, int64_t size, bool allow_negative,
                Report report) {
  // An empty index has no minimum or maximum, and aminmax would raise on it.
  if (!index.defined() || index.numel() == 0) return;
  // The values are read once on the host; the copy waits for the device queue.
  at::Tensor values = index.to(at::kCPU, at::kLong);
  at::Tensor low;
  at::Tensor high;
  std::tie(low, high) = at::aminmax(values);
  const int64_t min_value = low.item<int64_t>();
  const int64_t max_value = high.item<int64_t>();
  const int64_t lower = allow_negative ? -size : 0;
  const int64_t bad = min_value < lower ? min_value : max_value;
  if (min_value >= lower && max_value < size) return;
  switch (report) {
    case Report::kIndexError:
      TORCH_CHECK_INDEX(false, "index ", bad, " is out of bounds for dimension ", dim,
                        " with size ", size);
    case Report::kRuntimeError:
      TORCH_CHECK(false, "index ", bad, " is out of bounds for dimension ", dim, " with size ",
                  size);
    case Report::kOutOfRangeSelf:
      TORCH_CHECK_INDEX(false, "index out of range in self");
    case Report::kOutOfDataBounds: {
      const at::Tensor flat = values.reshape(-1);
      // Found by position, not by size: for values 1, 9, -2 and size 4 without negatives this
      // names 9, where the reports that print `bad` name -2.
      const at::Tensor first = flat.masked_select(flat.lt(lower).logical_or(flat.ge(size)));
      TORCH_CHECK(false, "INDICES element is out of DATA bounds, id=", first[0].item<int64_t>(),
                  " axis_dim=", size);
    }
  }
}

}  // namespace index_check
}  // namespace at_mira
