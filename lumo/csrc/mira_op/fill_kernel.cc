// fill_ and zero_: the value's raw element bits written in place by the platform's fill of rows;
// no element kernel runs and no view is copied out and back.
#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/row_copies.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "core/mira/impl/mira_guard_impl.h"
#include "core/mira/interface/cl_interface.h"
#include "core/mira/mira_exception.h"
#include "core/mira_stream.h"

namespace at_mira {
namespace op {
namespace {

// A tensor's elements as runs of rows, each contiguous, one pitch apart (a whole tensor, a block
// of rows, a block of columns, one column), in the form copies recognise; none where they need
// more than one pitch (a block of a block) or runs overlap. Rows of any length are filled in place.
std::optional<RowRuns> AsRows(const at::Tensor& t) {
  return AsRowRuns(t.sizes(), t.strides(), t.strides(), static_cast<int64_t>(t.element_size()),
                   /*min_row_bytes=*/0);
}

// Writes the element bits `raw` into every element of `t`, which lies as `rows` in its storage.
void fill_rows(const at::Tensor& t, const RowRuns& rows, const scalar_helper::RawElement& raw) {
  CheckStorageExtent(t);
  c10::mira::MiraGuard guard(t.device());
  const int64_t size = static_cast<int64_t>(t.element_size());
  // The element's bytes are the low-order bytes of the word in host order.
  MIRA_CHECK_ERROR(c10::mira::cl::ClFillRows(
      c10::mira::getCurrentMiraStream(-1).stream(), t.storage().mutable_data(), &raw.first,
      raw.second, get_storage_offset_in_bytes(t), rows.row * size, rows.rows,
      rows.dst_pitch * size));
}

// An expanded tensor (stride 0) holds each of its values once in memory: filling those fills it,
// as the framework allows.
at::Tensor distinct_elements(const at::Tensor& t) {
  if (at::has_internal_overlap(t) != at::MemOverlap::Yes) return t;
  std::vector<int64_t> sizes = t.sizes().vec();
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (t.stride(d) == 0) sizes[d] = 1;
  }
  return t.as_strided(sizes, t.strides(), t.storage_offset());
}

// The integer type of `size` bytes, through which elements are copied as bits.
c10::ScalarType BitsType(size_t size) {
  switch (size) {
    case 1:
      return at::kByte;
    case 2:
      return at::kShort;
    case 4:
      return at::kInt;
    default:
      return at::kLong;
  }
}

// A block of blocks is filled one block of its outer dimension at a time while the blocks are
// this few (each costs a launch); more go through a contiguous copy.
constexpr int64_t kMaxBlocks = 64;

// Writes the element bits `raw` into each distinct element of `self`, in place where its elements
// lie as rows or as a few blocks of rows.
void fill_bits(at::Tensor& self, const scalar_helper::RawElement& raw) {
  if (self.numel() == 0) return;
  at::Tensor distinct = distinct_elements(self);
  if (std::optional<RowRuns> rows = AsRows(distinct)) {
    fill_rows(distinct, *rows, raw);
    return;
  }
  if (distinct.size(0) <= kMaxBlocks) {
    if (std::optional<RowRuns> rows = AsRows(distinct.select(0, 0))) {
      for (int64_t i = 0; i < distinct.size(0); ++i) fill_rows(distinct.select(0, i), *rows, raw);
      return;
    }
  }
  // Filled contiguous, then copied into place as bits: a copy of values may change a NaN's
  // payload, which a fill keeps.
  at::Tensor filled = native::TensorFactories::empty(distinct.sizes(), distinct.options());
  fill_rows(filled, RowRuns{1, filled.numel(), filled.numel(), filled.numel()}, raw);
  const c10::ScalarType bits = BitsType(distinct.element_size());
  distinct.view(bits).copy_(filled.view(bits));
}

}  // namespace

at::Tensor& fill_(at::Tensor& self, const c10::Scalar& value) {
  // Converting first refuses an unsupported dtype or value before any device work, even when
  // there is nothing to fill; a value that overflows the dtype is refused as the CPU fill
  // refuses it ("value cannot be converted to type ... without overflow").
  const scalar_helper::RawElement raw =
      scalar_helper::cast_scalar_to_raw(value, self.scalar_type());
  scalar_helper::check_fill_fits(value, self.scalar_type(), self.numel());
  fill_bits(self, raw);
  return self;
}

at::Tensor& fill_(at::Tensor& self, const at::Tensor& value) {
  TORCH_CHECK(value.dim() == 0, "fill_ only supports 0-dimension value tensor but got tensor with ",
              value.dim(), " dimensions.");
  // The framework copies a tensor value, which refuses a self that overlaps itself (a number
  // value fills each distinct element) and converts the value as a copy does, unchecked (an int64
  // value wraps into int16, 1e6 gives a half inf, a NaN keeps its payload). The host's own
  // conversion gives those bits; the dtype is refused as for a number value.
  at::assert_no_internal_overlap(self);
  const at::Tensor element = value.cpu().to(self.scalar_type());
  scalar_helper::RawElement raw = scalar_helper::cast_scalar_to_raw(element.item(),
                                                                    self.scalar_type());
  std::memcpy(&raw.first, element.const_data_ptr(), raw.second);
  fill_bits(self, raw);
  return self;
}

at::Tensor& zero_(at::Tensor& self) { return fill_(self, c10::Scalar(int64_t{0})); }

}  // namespace op
}  // namespace at_mira
