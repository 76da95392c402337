// mm: the plain 2-D product through libmira MatMul. A transposed view goes over uncopied with its
// transpose flag; an operand that does not start its storage is refused.
#include "mira_op/mm_kernel.h"

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/matmul.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace matmul {

at::Tensor& MatMulOutNocheck(const char* prefix, const Operand& a, const Operand& b,
                             at::IntArrayRef perm, const at::Tensor& added, float alpha, float beta,
                             at::Tensor& out) {
  const bool trans_a = a.transposed;
  const bool trans_b = b.transposed;
  MiraExecutor::SubmitFunc body = [&](const mira::Queue& queue,
                                      const std::vector<MiraExecutorParam>& inputs,
                                      std::vector<MiraExecutorParam>& outputs) {
    mira::MatMulOption option(trans_a, trans_b, alpha, beta);
    if (inputs.size() == 3) {
      queue.Submit<mira::MatMul>(option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                                 inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
                                 outputs[0].option(), outputs[0].buffer());
    } else {
      queue.Submit<mira::MatMul>(option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                                 inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
    }
    queue.Wait();
  };
  MiraExecutor executor(body, /*allow_input_view=*/false, /*allow_output_view=*/false);
  TORCH_CHECK(a.tensor.storage_offset() == 0, prefix, " don't support mat1 storage_offset.");
  TORCH_CHECK(b.tensor.storage_offset() == 0, prefix, " don't support mat2 storage_offset.");
  for (const Operand* operand : {&a, &b}) {
    const std::vector<int64_t> sizes = operand->transposed
                                           ? OpInfer::size_permute(operand->tensor, perm)
                                           : operand->tensor.sizes().vec();
    executor.AddInput(operand->tensor, sizes, operand->transposed);
  }
  if (added.defined()) executor.AddInput(added, false);
  executor.AddOutput(out);
  executor.Submit();
  return out;
}

}  // namespace matmul

namespace {

at::Tensor& mm_out_nocheck(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  return matmul::MatMulOutNocheck("mm_mira", {self, OpUtils::is_transposed_2d(self)},
                                  {mat2, OpUtils::is_transposed_2d(mat2)}, {1, 0}, at::Tensor(),
                                  1.0f, 1.0f, out);
}

void check_2d(const at::Tensor& self, const at::Tensor& mat2) {
  TORCH_CHECK(self.dim() == 2 && mat2.dim() == 2,
              "both arguments to matmul need to be 2D, but they are ", self.dim(), "D and ",
              mat2.dim(), "D");
}

}  // namespace

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  check_2d(self, mat2);
  at::Tensor out = native::TensorFactories::empty({self.size(0), mat2.size(1)}, self.options());
  return mm_out_nocheck(self, mat2, out);
}

// out is neither resized nor compared by dtype: libmira stores the product in out's dtype and
// refuses a shape that does not fit.
at::Tensor& mm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_2d(self, mat2);
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { mm_out_nocheck(self, mat2, target); });
}

}  // namespace op
}  // namespace at_mira
