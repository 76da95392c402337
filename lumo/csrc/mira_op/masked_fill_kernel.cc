// masked_fill_: one libmira MaskedFill per call, in place, when the value passes through its float
// record unchanged; otherwise one libmira Where with the value as a device scalar.
#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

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
    mira::MaskedFillOption option(value.to<float>());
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
  const bool exact = scalar_helper::exact_through_float(value, self.scalar_type());
  return op_scheme::WriteThroughContiguous(self, [&](at::Tensor& target) {
    if (exact) {
      masked_fill_out_nocheck(target, mask, value, target);
    } else {
      masked_fill_by_where(target, mask, value, target);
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
