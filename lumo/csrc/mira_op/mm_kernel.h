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
// term alone (zeros without one).
at::Tensor& MatMulOutNocheck(const Operand& a, const Operand& b, at::IntArrayRef perm,
                             const at::Tensor& added, float alpha, float beta, at::Tensor& out);

}  // namespace matmul
}  // namespace op
}  // namespace at_mira
