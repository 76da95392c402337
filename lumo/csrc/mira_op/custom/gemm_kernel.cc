// mira_gemm: the batched product mat1 * mat2 (+ bias) of the custom library, batch dimensions
// broadcast. Any rank of at least 2; only the last two dimensions are multiplied.
#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/mm_kernel.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

bool is_transposed(const at::Tensor& t) {
  return t.stride(-2) == 1 && t.size(-2) >= 2 && t.stride(-1) == t.size(-2);
}

std::vector<int64_t> compute_gemm_sizes(const at::Tensor& mat1, const at::Tensor& mat2) {
  TORCH_CHECK(mat1.size(-1) == mat2.size(-2), "mira_gemm fail, invalid tensor size ", mat1.sizes(),
              " x ", mat2.sizes());
  std::vector<int64_t> sizes =
      at::infer_size(mat1.sizes().slice(0, mat1.dim() - 2), mat2.sizes().slice(0, mat2.dim() - 2));
  sizes.push_back(mat1.size(-2));
  sizes.push_back(mat2.size(-1));
  return sizes;
}

at::Tensor& mira_gemm_out_nocheck(const at::Tensor& mat1, const at::Tensor& mat2,
                                  const std::optional<at::Tensor>& bias, at::Tensor& out) {
  return matmul::MatMulOutNocheck({mat1, is_transposed(mat1)}, {mat2, is_transposed(mat2)},
                                  {-1, -2}, bias.has_value() ? *bias : at::Tensor(), 1.0f, 1.0f,
                                  out);
}

}  // namespace

at::Tensor mira_gemm(const at::Tensor& mat1, const at::Tensor& mat2,
                     const std::optional<at::Tensor>& bias) {
  at::Tensor out = native::TensorFactories::empty_like(mat1, compute_gemm_sizes(mat1, mat2));
  return mira_gemm_out_nocheck(mat1, mat2, bias, out);
}

at::Tensor& mira_gemm_out(const at::Tensor& mat1, const at::Tensor& mat2,
                          const std::optional<at::Tensor>& bias, at::Tensor& out) {
  OpUtils::check_and_resize_out({mat1, mat2}, out, out, compute_gemm_sizes(mat1, mat2));
  // An out of another dtype takes the product in mat1's dtype cast as copy_ casts it (toward zero
  // into integers): the product kernel's own conversion into integers rounds.
  if (out.scalar_type() != mat1.scalar_type()) return out.copy_(mira_gemm(mat1, mat2, bias));
  return mira_gemm_out_nocheck(mat1, mat2, bias, out);
}

}  // namespace op
}  // namespace at_mira
