// masked_fill_: one libmira MaskedFill per call, in place, when the value passes through its float
// record unchanged; otherwise one libmira Where with the value as a device scalar. An expanded
// self, or one whose positions otherwise share elements, is filled over the memory it spans.
#include <ATen/ExpandUtils.h>
#include <ATen/Functions.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& masked_fill_out_nocheck(const at::Tensor& self, const at::Tensor& mask,
                                    const c10::Scalar& value, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [value](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    mira::MaskedFillOption option(scalar_helper::float_record(value));
    queue.Submit<mira::MaskedFill>(option, inputs[0].option(), inputs[0].buffer(),
                                   inputs[1].option(), inputs[1].buffer(), outputs[0].option(),
                                   outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self, mask}, out);
}

// out = where(mask, value, self), with the value as a device scalar in self's dtype: exact for
// every value, where the MaskedFill record would pass it through float.
at::Tensor& masked_fill_by_where(const at::Tensor& self, const at::Tensor& mask,
                                 const c10::Scalar& value, at::Tensor& out) {
  at::Tensor fill = native::TensorFactories::scalar_tensor_like(value, self);
  return op_scheme::WhereNocheck(mask, fill, self, out);
}

// False where no two positions of `self` can share an element: ordered by stride, each dimension
// steps past the whole extent of the smaller ones. True may be a false alarm (interleaved strides).
bool may_overlap(const at::Tensor& self) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // (stride, size) of the dimensions that step
  for (int64_t d = 0; d < self.dim(); ++d) {
    if (self.size(d) == 0) return false;
    if (self.size(d) > 1) dims.emplace_back(self.stride(d), self.size(d));
  }
  std::sort(dims.begin(), dims.end());
  int64_t extent = 0;  // the last element offset the smaller dimensions reach
  for (const auto& [stride, size] : dims) {
    if (stride <= extent) return true;
    extent += stride * (size - 1);
  }
  return false;
}

// Fills a self whose positions share elements as the framework does, writing only the masked
// positions: an element ends as the value if any of its positions is masked, else keeps its
// contents. The fill runs over the span of memory self covers, masked at the elements that a
// masked position reaches (an element-wise where over self would write the old value back through
// its unmasked aliases).
void masked_fill_shared_elements(const at::Tensor& self, const at::Tensor& mask,
                                 const c10::Scalar& value) {
  const auto long_options = self.options().dtype(at::kLong);
  at::Tensor offsets = at::zeros(self.sizes(), long_options);
  int64_t span = 1;
  for (int64_t d = 0; d < self.dim(); ++d) {
    std::vector<int64_t> shape(self.dim(), 1);
    shape[d] = self.size(d);
    offsets.add_(at::arange(self.size(d), long_options).mul_(self.stride(d)).view(shape));
    span += (self.size(d) - 1) * self.stride(d);
  }
  // Unmasked positions mark a spare element past the span.
  const at::Tensor hit = at::where(mask, offsets, at::scalar_tensor(span, long_options));
  at::Tensor element_mask = at::zeros({span + 1}, self.options().dtype(at::kBool));
  element_mask.scatter_(0, hit.reshape({-1}), true);
  at::Tensor elements = self.as_strided({span}, {1}, self.storage_offset());
  op::masked_fill_(elements, element_mask.narrow(0, 0, span), value);
}

}  // namespace

at::Tensor& masked_fill_(at::Tensor& self, const at::Tensor& mask, const c10::Scalar& value) {
  TORCH_CHECK(mask.scalar_type() == c10::ScalarType::Bool,
              "masked_fill_ only supports boolean masks, but got mask with dtype ", mask.dtype());
  op_scheme::CheckSameDevice(self, mask, "masked_fill_");
  // In place, the mask broadcasts to self and never beyond it.
  const std::vector<int64_t> shape = at::infer_size(self.sizes(), mask.sizes());
  TORCH_CHECK(self.sizes().equals(shape), "output with shape ", self.sizes(),
              " doesn't match the broadcast shape ", shape);
  scalar_helper::check_fits(value, self.scalar_type());
  // A Bool tensor takes the value's truth (0.5 is true); the kernel would narrow the float.
  const c10::Scalar fill =
      self.scalar_type() == at::kBool ? c10::Scalar(value.to<bool>()) : value;
  const at::MemOverlap overlap = at::has_internal_overlap(self);
  if (overlap == at::MemOverlap::Yes) {
    TORCH_WARN(
        "Use of masked_fill_ on expanded tensors is deprecated. Please clone() the tensor before "
        "performing this operation. This also applies to advanced indexing e.g. tensor[mask] = "
        "scalar");
  }
  if (overlap != at::MemOverlap::No && may_overlap(self)) {
    masked_fill_shared_elements(self, mask, fill);
    return self;
  }
  const bool exact = scalar_helper::exact_through_float(fill, self.scalar_type());
  return op_scheme::WriteThroughContiguous(self, [&](at::Tensor& target) {
    if (exact) {
      masked_fill_out_nocheck(target, mask, fill, target);
    } else {
      masked_fill_by_where(target, mask, fill, target);
    }
  });
}

at::Tensor& masked_fill_(at::Tensor& self, const at::Tensor& mask, const at::Tensor& value) {
  TORCH_CHECK(value.dim() == 0,
              "masked_fill_ only supports a 0-dimensional value tensor, but got tensor with ",
              value.dim(), " dimension(s).");
  return op::masked_fill_(self, mask, value.item());
}

}  // namespace op
}  // namespace at_mira
