// mm: the plain 2-D product through libmira MatMul. A transposed view goes over uncopied with its
// transpose flag; any other view, or one that does not start its storage, as a contiguous copy.
#include "mira_op/mm_kernel.h"

#include <ATen/Functions.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/matmul.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace matmul {

at::Tensor& MatMulOutNocheck(const Operand& a, const Operand& b, at::IntArrayRef perm,
                             const at::Tensor& added, float alpha, float beta, at::Tensor& out) {
  // A product written over one of its factors would read elements it has already overwritten,
  // and libmira refuses it: the product goes to a fresh tensor, then into out. The added term
  // may be out itself; it is read before out is written.
  if (out.numel() != 0 && (out.is_alias_of(a.tensor) || out.is_alias_of(b.tensor))) {
    at::Tensor fresh = native::TensorFactories::empty(out.sizes(), out.options());
    MatMulOutNocheck(a, b, perm, added, alpha, beta, fresh);
    out.copy_(fresh);
    return out;
  }
  // The kernel reads a transposed operand from its buffer's start; one at an offset goes over as
  // the executor's contiguous temporary instead.
  const bool trans_a = a.transposed && a.tensor.storage_offset() == 0;
  const bool trans_b = b.transposed && b.tensor.storage_offset() == 0;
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
  };
  if (out.numel() == 0) return out;
  // No products to sum: the result is the added term alone, as the framework gives it.
  if (a.tensor.size(-1) == 0) {
    if (!added.defined() || beta == 0.0f) return out.zero_();
    return out.copy_(at::mul(added, beta).expand_as(out));
  }
  // The framework has no Bool product (only the cases above, which need none, take Bool).
  RefuseDtypeUnless(out.scalar_type() != at::kBool, "addmm_impl_cpu_", out.scalar_type());
  MiraExecutor executor(body, /*allow_input_view=*/false, /*allow_output_view=*/false);
  for (const auto& [tensor, transposed] : {std::pair(&a.tensor, trans_a), {&b.tensor, trans_b}}) {
    const std::vector<int64_t> sizes =
        transposed ? OpInfer::size_permute(*tensor, perm) : tensor->sizes().vec();
    executor.AddInput(*tensor, sizes, transposed);
  }
  if (added.defined()) executor.AddInput(added, false);
  executor.AddOutput(out);
  executor.Submit();
  return out;
}

}  // namespace matmul

namespace {

at::Tensor& mm_out_nocheck(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  return matmul::MatMulOutNocheck({self, OpUtils::is_transposed_2d(self)},
                                  {mat2, OpUtils::is_transposed_2d(mat2)}, {1, 0}, at::Tensor(),
                                  1.0f, 1.0f, out);
}

void check_2d(const at::Tensor& self, const at::Tensor& mat2) {
  TORCH_CHECK(self.dim() == 2 && mat2.dim() == 2,
              "both arguments to matmul need to be 2D, but they are ", self.dim(), "D and ",
              mat2.dim(), "D");
  TORCH_CHECK(self.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (",
              self.size(0), "x", self.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
  TORCH_CHECK(self.scalar_type() == mat2.scalar_type(),
              "expected m1 and m2 to have the same dtype, but got: ", self.dtype(),
              " != ", mat2.dtype());
}

}  // namespace

at::Tensor mm(const at::Tensor& self, const at::Tensor& mat2) {
  check_2d(self, mat2);
  at::Tensor out = native::TensorFactories::empty({self.size(0), mat2.size(1)}, self.options());
  return mm_out_nocheck(self, mat2, out);
}

at::Tensor& mm_out(const at::Tensor& self, const at::Tensor& mat2, at::Tensor& out) {
  check_2d(self, mat2);
  OpUtils::check_out_dtype(out, self.scalar_type());
  OpUtils::resize_out({self, mat2}, out, {self.size(0), mat2.size(1)});
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { mm_out_nocheck(self, mat2, target); });
}

}  // namespace op
}  // namespace at_mira
