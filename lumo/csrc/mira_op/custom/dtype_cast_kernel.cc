// mira_dtype_cast and its backward: a tensor converted to another dtype by the libmira Cast
// (kernel "Copy", the conversion that copy_ between dtypes uses).
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/data_movement.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& cast_out_nocheck(const at::Tensor& self, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Cast>(inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                             outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, out);
}

}  // namespace

at::Tensor mira_dtype_cast(const at::Tensor& self, c10::ScalarType dtype) {
  // Always a new tensor, never self itself.
  if (self.scalar_type() == dtype) return self.clone();
  at::Tensor result = native::TensorFactories::empty(self.sizes(), self.options().dtype(dtype));
  return cast_out_nocheck(self, result);
}

at::Tensor mira_dtype_cast_backward(const at::Tensor& grad, c10::ScalarType dtype) {
  // Integer gradients are refused here, by the framework's own requires_grad_ check.
  grad.requires_grad_(true);
  return mira_dtype_cast(grad, dtype);
}

}  // namespace op
}  // namespace at_mira
