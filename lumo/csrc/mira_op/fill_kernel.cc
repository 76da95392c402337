// fill_ and zero_: one OpenCL buffer fill with the value's raw element bits; no kernel runs.
#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// `t` is CL-contiguous, so its buffer holds exactly its elements from the first byte.
void fill_out_nocheck(at::Tensor& t, const c10::Scalar& value) {
  const scalar_helper::RawElement raw = scalar_helper::cast_scalar_to_raw(value, t.scalar_type());
  MiraExecutor::SubmitFunc body = [&raw](const mira::Queue& queue,
                                         const std::vector<MiraExecutorParam>& /*inputs*/,
                                         std::vector<MiraExecutorParam>& outputs) {
    // The element's bytes are the low-order bytes of the word in host order.
    queue.FillBuffer(outputs[0].buffer(), &raw.first, raw.second, 0, outputs[0].bytes());
  };
  op_scheme::Execute(body, {}, t);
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

}  // namespace

at::Tensor& fill_(at::Tensor& self, const c10::Scalar& value) {
  // Converting first refuses an unsupported dtype or value before any device work, even when
  // there is nothing to fill; a value that overflows the dtype is refused as the CPU fill
  // refuses it ("value cannot be converted to type ... without overflow").
  (void)scalar_helper::cast_scalar_to_raw(value, self.scalar_type());
  scalar_helper::check_fill_fits(value, self.scalar_type(), self.numel());
  if (self.numel() == 0) return self;
  at::Tensor distinct = distinct_elements(self);
  op_scheme::WriteThroughContiguous(
      distinct, [&value](at::Tensor& target) { fill_out_nocheck(target, value); });
  return self;
}

at::Tensor& fill_(at::Tensor& self, const at::Tensor& value) {
  TORCH_CHECK(value.dim() == 0, "fill_ only supports 0-dimension value tensor but got tensor with ",
              value.dim(), " dimensions.");
  // The framework copies a tensor value, which refuses a self that overlaps itself (a number
  // value fills each distinct element) and converts the value as a copy does, unchecked (an int64
  // value wraps into int16, 1e6 gives a half inf). The host's own conversion gives those bits.
  at::assert_no_internal_overlap(self);
  return fill_(self, value.cpu().to(self.scalar_type()).item());
}

at::Tensor& zero_(at::Tensor& self) { return fill_(self, c10::Scalar(int64_t{0})); }

}  // namespace op
}  // namespace at_mira
