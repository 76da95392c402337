#pragma once

#include <ATen/core/Tensor.h>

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

// The runs of rows in which `src` copies into `dst` (same sizes and dtype) as device copies at
// the memory's speed; none where the layouts are not such runs, where the views share storage,
// or where rows of fewer than kMinRowBytes bytes repeat (those move faster in one kernel).
std::optional<RowRuns> AsRowRuns(const at::Tensor& dst, const at::Tensor& src);
constexpr int64_t kMinRowBytes = 256;

// Queues the copy of `src` into `dst` run by run on the current stream.
void CopyRowRuns(const at::Tensor& dst, const at::Tensor& src, const RowRuns& runs);

}  // namespace at_mira
