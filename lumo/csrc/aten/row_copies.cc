/*
 * Recognizes when copying between two strided layouts amounts to equal contiguous runs at fixed
 * pitches, and queues such a copy as one device call. AsRowRuns counts in elements and answers
 * nothing for other layouts. CopyRowRuns takes its result and scales lengths and pitches to bytes,
 * while dst_offset is already in bytes.
 */
#include "aten/row_copies.h"

#include <vector>

#include "aten/mira_executor.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira_stream.h"

namespace at_mira {

std::optional<RowRuns> AsRowRuns(c10::IntArrayRef all_sizes, c10::IntArrayRef all_dst_strides,
                                 c10::IntArrayRef all_src_strides, int64_t element_size,
                                 int64_t min_row_bytes) {
  std::vector<int64_t> sizes, dst_strides, src_strides;
  for (size_t d = 0; d < all_sizes.size(); ++d) {
    if (all_sizes[d] == 1) continue;
    sizes.push_back(all_sizes[d]);
    dst_strides.push_back(all_dst_strides[d]);
    src_strides.push_back(all_src_strides[d]);
  }
  // The innermost dims that both views hold contiguous make the row; the next one spaces the
  // rows, and every outer one must continue that spacing.
  int64_t i = static_cast<int64_t>(sizes.size()) - 1;
  RowRuns r;
  // For sizes {8, 100}, dst strides {100, 1} and src strides {128, 1}, row grows to 100 and stops,
  // as src breaks off; the result is 8 rows with pitches 100 and 128.
  for (; i >= 0 && dst_strides[i] == r.row && src_strides[i] == r.row; --i) r.row *= sizes[i];
  if (i < 0) {
    r.dst_pitch = r.src_pitch = r.row;
    return r;
  }
  if (r.row * element_size < min_row_bytes) return std::nullopt;
  r.dst_pitch = dst_strides[i];
  r.src_pitch = src_strides[i];
  r.rows = sizes[i];
  for (--i; i >= 0; --i) {
    if (dst_strides[i] != dst_strides[i + 1] * sizes[i + 1] ||
        src_strides[i] != src_strides[i + 1] * sizes[i + 1]) {
      return std::nullopt;
    }
    r.rows *= sizes[i];
  }
  // A pitch below the row length means overlapping rows, as with an expanded dimension of stride
  // 0.
  if (r.dst_pitch < r.row || r.src_pitch < r.row) return std::nullopt;
  return r;
}

std::optional<RowRuns> AsRowRuns(const at::Tensor& dst, const at::Tensor& src) {
  if (dst.is_alias_of(src) || dst.numel() == 0) return std::nullopt;
  return AsRowRuns(dst.sizes(), dst.strides(), src.strides(),
                   static_cast<int64_t>(dst.element_size()));
}

void CopyRowRuns(const at::Tensor& dst, int64_t dst_offset, const at::Tensor& src,
                 const RowRuns& runs) {
  const int64_t size = static_cast<int64_t>(dst.element_size());
  MIRA_CHECK_ERROR(c10::mira::cl::ClCopyRows(
      c10::mira::getCurrentMiraStream(-1).stream(), dst.storage().mutable_data(),
      src.storage().data(), dst_offset, get_storage_offset_in_bytes(src), runs.row * size,
      runs.rows, runs.dst_pitch * size, runs.src_pitch * size));
}

}  // namespace at_mira
