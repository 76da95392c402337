// where: one libmira Where (condition, self, other) per call. The operands keep their dtypes;
// the kernel checks that self and other agree.
#include <ATen/ExpandUtils.h>
#include <ATen/ops/result_type_native.h>

#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

std::vector<int64_t> where_sizes(const at::Tensor& condition, const at::Tensor& self,
                                 const at::Tensor& other) {
  return at::infer_size(condition.sizes(), at::infer_size(self.sizes(), other.sizes()));
}

at::Tensor& where_out_nocheck(const at::Tensor& condition, const at::Tensor& self,
                              const at::Tensor& other, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Where>(inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                              inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
                              outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  return op_scheme::Execute(body, {condition, self, other}, out);
}

}  // namespace

at::Tensor where(const at::Tensor& condition, const at::Tensor& self, const at::Tensor& other) {
  at::Tensor out =
      native::TensorFactories::empty(where_sizes(condition, self, other),
                                     self.options().dtype(at::native::result_type(self, other)));
  return where_out_nocheck(condition, self, other, out);
}

at::Tensor& where_out(const at::Tensor& condition, const at::Tensor& self, const at::Tensor& other,
                      at::Tensor& out) {
  OpUtils::check_and_resize_out({self, other}, out, at::native::result_type(self, other),
                                where_sizes(condition, self, other));
  return where_out_nocheck(condition, self, other, out);
}

}  // namespace op
}  // namespace at_mira
