#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

// The executor step shared by mm, addmm and the custom gemm: libmira MatMul ("MatMul" with two
// inputs, "Gemm" with an added third).
namespace at_mira {
namespace op {
namespace matmul {

struct Operand {
  const at::Tensor& tensor;
  // The operand is the transpose of a contiguous matrix: it goes over as the matrix it is stored
  // as, with its transpose flag set, and is never copied.
  bool transposed;
};

// `perm` is the permutation giving a transposed operand's stored sizes. `added` (undefined for
// none) selects "Gemm": alpha * (a * b) + beta * added. An empty inner dimension gives the added
// term alone (zeros without one). With `retake_non_finite`, float sums that are not finite are
// taken again in double (the exact sum rounded, not the infinity or NaN float's order meets).
at::Tensor& MatMulOutNocheck(const Operand& a, const Operand& b, at::IntArrayRef perm,
                             const at::Tensor& added, float alpha, float beta, at::Tensor& out,
                             bool retake_non_finite = false);

}  // namespace matmul

// mm of float operands whose sums that are not finite are taken again in double.
at::Tensor mm_retaking_non_finite(const at::Tensor& self, const at::Tensor& mat2);
}  // namespace op
}  // namespace at_mira
