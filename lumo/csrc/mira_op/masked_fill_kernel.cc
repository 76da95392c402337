// masked_fill_: one libmira MaskedFill per call, in place, when the value passes through its float
// record unchanged; otherwise one libmira Where with the value as a device scalar. An expanded
// self is filled, with the framework's warning, through the view of its distinct elements.
#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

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

// Of an expanded self (a dimension of stride 0), the view holding each element once, and the mask
// that fills an element wherever any of its positions is masked: the framework writes each masked
// position in turn, so the element ends as the value.
std::pair<at::Tensor, at::Tensor> distinct_elements(const at::Tensor& self, at::Tensor mask) {
  mask = mask.expand(self.sizes());
  at::Tensor base = self;
  for (int64_t d = 0; d < self.dim(); ++d) {
    if (self.stride(d) != 0 || self.size(d) <= 1) continue;
    mask = mask.any(d, /*keepdim=*/true);
    base = base.narrow(d, 0, 1);
  }
  return {base, mask};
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
  if (at::has_internal_overlap(self) == at::MemOverlap::Yes) {
    TORCH_WARN(
        "Use of masked_fill_ on expanded tensors is deprecated. Please clone() the tensor before "
        "performing this operation. This also applies to advanced indexing e.g. tensor[mask] = "
        "scalar");
    auto [base, base_mask] = distinct_elements(self, mask);
    op::masked_fill_(base, base_mask, fill);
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
