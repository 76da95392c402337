// mira_gemm: the batched product mat1 * mat2 (+ bias) of the custom library, batch dimensions
// broadcast, and the bias broadcast with the product. Any rank of at least 2; only the last two
// dimensions are multiplied.
#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>
#include <c10/util/accumulate.h>

#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/mm_kernel.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The operand is the transpose of a contiguous tensor, batch dimensions included (an expanded or
// sliced batch is not: it goes over as a contiguous copy).
bool is_transposed(const at::Tensor& t) {
  return t.size(-2) >= 2 && t.transpose(-2, -1).is_contiguous();
}

std::vector<int64_t> compute_gemm_sizes(const at::Tensor& mat1, const at::Tensor& mat2,
                                        const std::optional<at::Tensor>& bias) {
  TORCH_CHECK(mat1.dim() >= 2 && mat2.dim() >= 2 && mat1.size(-1) == mat2.size(-2),
              "mira_gemm fail, invalid tensor size ", mat1.sizes(), " x ", mat2.sizes());
  std::vector<int64_t> sizes =
      at::infer_size(mat1.sizes().slice(0, mat1.dim() - 2), mat2.sizes().slice(0, mat2.dim() - 2));
  sizes.push_back(mat1.size(-2));
  sizes.push_back(mat2.size(-1));
  // The bias is added as a broadcast operand: it may widen the result too.
  if (bias.has_value() && bias->defined()) return at::infer_size(sizes, bias->sizes());
  return sizes;
}

at::Tensor& mira_gemm_out_nocheck(const at::Tensor& mat1, const at::Tensor& mat2,
                                  const std::optional<at::Tensor>& bias, at::Tensor& out) {
  const bool has_bias = bias.has_value() && bias->defined();
  const int64_t rows = mat1.size(-2);
  const int64_t cols = mat2.size(-1);
  // The product with an added bias takes operands of at most 3 dimensions whose batch is the
  // result's: beyond that (a bias that widens the result, or more dimensions) every operand goes
  // over expanded to the result's batch, folded into one batch dimension.
  const std::vector<int64_t> product_batch =
      at::infer_size(mat1.sizes().slice(0, mat1.dim() - 2), mat2.sizes().slice(0, mat2.dim() - 2));
  const bool fold =
      has_bias && (out.dim() > 3 || !out.sizes().slice(0, out.dim() - 2).equals(product_batch));
  if (fold && out.numel() != 0) {
    const std::vector<int64_t> batch(out.sizes().begin(), out.sizes().end() - 2);
    const int64_t count = c10::multiply_integers(batch);
    auto folded = [&](const at::Tensor& t, int64_t r, int64_t c) {
      std::vector<int64_t> full = batch;
      full.push_back(r);
      full.push_back(c);
      return t.expand(full).reshape({count, r, c});
    };
    const at::Tensor a = folded(mat1, rows, mat1.size(-1));
    const at::Tensor b = folded(mat2, mat2.size(-2), cols);
    at::Tensor product = native::TensorFactories::empty({count, rows, cols}, out.options());
    matmul::MatMulOutNocheck({a, false}, {b, false}, {-1, -2}, folded(*bias, rows, cols), 1.0f,
                             1.0f, product);
    return out.copy_(product.view(out.sizes()));
  }
  return matmul::MatMulOutNocheck({mat1, is_transposed(mat1)}, {mat2, is_transposed(mat2)},
                                  {-1, -2}, has_bias ? *bias : at::Tensor(), 1.0f, 1.0f, out);
}

}  // namespace

at::Tensor mira_gemm(const at::Tensor& mat1, const at::Tensor& mat2,
                     const std::optional<at::Tensor>& bias) {
  at::Tensor out = native::TensorFactories::empty_like(mat1, compute_gemm_sizes(mat1, mat2, bias));
  return mira_gemm_out_nocheck(mat1, mat2, bias, out);
}

at::Tensor& mira_gemm_out(const at::Tensor& mat1, const at::Tensor& mat2,
                          const std::optional<at::Tensor>& bias, at::Tensor& out) {
  OpUtils::check_and_resize_out({mat1, mat2}, out, out, compute_gemm_sizes(mat1, mat2, bias));
  // An out of another dtype takes the product in mat1's dtype cast as copy_ casts it (toward zero
  // into integers): the product kernel's own conversion into integers rounds.
  if (out.scalar_type() != mat1.scalar_type()) return out.copy_(mira_gemm(mat1, mat2, bias));
  return mira_gemm_out_nocheck(mat1, mat2, bias, out);
}

}  // namespace op
}  // namespace at_mira
