// addmm: beta * self + alpha * (mat1 * mat2) through the libmira "Gemm" kernel, self broadcast
// to the product's shape.
#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/Resize.h>
#include <ATen/native/TypeProperties.h>
#include <c10/core/Scalar.h>

#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/mm_kernel.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// With beta zero the input is not read at all, so that NaN or inf in it does not come through: a
// zero stands in for it, keeping the kernel's form that scales the product by alpha.
at::Tensor& addmm_out_nocheck(const at::Tensor& self, const at::Tensor& mat1,
                              const at::Tensor& mat2, const at::Scalar& beta,
                              const at::Scalar& alpha, at::Tensor& out) {
  const bool reads_self = beta.toComplexDouble() != 0.0;
  const at::Tensor added =
      reads_self ? self : native::TensorFactories::scalar_tensor(0, out.options());
  return matmul::MatMulOutNocheck({mat1, OpUtils::is_transposed_2d(mat1)},
                                  {mat2, OpUtils::is_transposed_2d(mat2)}, {1, 0}, added,
                                  alpha.to<float>(), reads_self ? beta.to<float>() : 0.0f, out);
}

void check_matrices(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix, got ", mat1.dim(), "-D tensor");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix, got ", mat2.dim(), "-D tensor");
  TORCH_CHECK(mat1.size(1) == mat2.size(0), "mat1 and mat2 shapes cannot be multiplied (",
              mat1.size(0), "x", mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
}

}  // namespace

at::Tensor addmm(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                 const at::Scalar& beta, const at::Scalar& alpha) {
  check_matrices(mat1, mat2);
  at::Tensor out = native::TensorFactories::empty(
      at::infer_size(self.sizes(), {mat1.size(0), mat2.size(1)}), self.options());
  return addmm_out(self, mat1, mat2, beta, alpha, out);
}

// A non-contiguous out goes through the executor's own contiguous temporary.
at::Tensor& addmm_out(const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                      const at::Scalar& beta, const at::Scalar& alpha, at::Tensor& out) {
  check_matrices(mat1, mat2);
  TORCH_CHECK(self.scalar_type() == mat2.scalar_type(),
              "self and mat2 must have the same dtype, but got ", self.scalar_type(), " and ",
              mat2.scalar_type());
  TORCH_CHECK(mat1.scalar_type() == mat2.scalar_type(),
              "mat1 and mat2 must have the same dtype, but got ", mat1.scalar_type(), " and ",
              mat2.scalar_type());
  OpUtils::check_out_dtype(out, self.scalar_type());
  // Without products the framework scales the input by beta in the output's dtype.
  if (mat1.size(1) == 0 && beta.toComplexDouble() != 0.0) {
    const c10::ScalarType scaled = at::native::result_type(self, beta);
    TORCH_CHECK(c10::canCast(scaled, out.scalar_type()), "result type ", scaled,
                " can't be cast to the desired output type ", out.scalar_type());
  }
  if (!out.is_same(self)) at::native::resize_output(out, {mat1.size(0), mat2.size(1)});
  return addmm_out_nocheck(self, mat1, mat2, beta, alpha, out);
}

at::Tensor& addmm_(at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                   const at::Scalar& beta, const at::Scalar& alpha) {
  // In place, self is the output: it must have the product's shape (no broadcasting).
  check_matrices(mat1, mat2);
  const std::vector<int64_t> shape{mat1.size(0), mat2.size(1)};
  TORCH_CHECK(self.sizes() == c10::IntArrayRef(shape), "Bad in-place call: input tensor size ",
              self.sizes(), " and output tensor size ", c10::IntArrayRef(shape), " should match");
  OpUtils::check_memory_overlaps({self, mat1, mat2}, {self});
  // self is both the added input and the output.
  return op_scheme::WriteThroughContiguous(
      self, [&](at::Tensor& target) { addmm_out(target, mat1, mat2, beta, alpha, target); });
}

}  // namespace op
}  // namespace at_mira
