#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

#include <cstdint>
#include <optional>

namespace at_mira {

// Two views of one dtype and sizes as `rows` runs of `row` elements that lie contiguous in each,
// one view's runs `dst_pitch` elements apart and the other's `src_pitch` (a slice of rows, a part
// of a concatenation; a transposed batch of matrices is not).
struct RowRuns {
  int64_t rows = 1;
  int64_t row = 1;
  int64_t dst_pitch = 0;
  int64_t src_pitch = 0;
};

// Rows of fewer bytes than this, repeated, copy faster in one kernel than as runs.
constexpr int64_t kMinRowBytes = 256;
// The runs of rows in which a layout of `src_strides` copies into one of `dst_strides`, both of
// `sizes` and of `element_size` bytes, as device copies (or, with one layout passed twice, fills)
// at the memory's speed; none where the layouts are not such runs, or where rows of fewer than
// `min_row_bytes` bytes repeat.
std::optional<RowRuns> AsRowRuns(c10::IntArrayRef sizes, c10::IntArrayRef dst_strides,
                                 c10::IntArrayRef src_strides, int64_t element_size,
                                 int64_t min_row_bytes = kMinRowBytes);
// The same for two views of one dtype and sizes; none where they share storage or hold nothing.
std::optional<RowRuns> AsRowRuns(const at::Tensor& dst, const at::Tensor& src);

// Queues the copy of `src` run by run on the current stream into the storage of `dst`, the first
// run at `dst_offset` bytes.
void CopyRowRuns(const at::Tensor& dst, int64_t dst_offset, const at::Tensor& src,
                 const RowRuns& runs);

}  // namespace at_mira
