#pragma once

#include <memory>

#include "mira/kernel/base/matmul_option.h"
#include "mira/kernel/operator.h"

namespace mira {

// Aliasing: mat1 and mat2 are read across rows and columns, so the output may not be either of
// them; it may be the bias, of the same bytes and layout (addmm_). An output sharing some bytes
// with an input is refused.

// Without a bias "MatMul"; with one "Gemm": alpha_ * (mat1 . mat2) + beta_ * bias.
struct MatMul {
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MatMulOption& option,
                       const TensorOption& mat1_option, const Buffer& mat1,
                       const TensorOption& mat2_option, const Buffer& mat2,
                       const TensorOption& output_option, Buffer& output);
  static Kernel Create(std::shared_ptr<IQueueImpl> queue, const MatMulOption& option,
                       const TensorOption& mat1_option, const Buffer& mat1,
                       const TensorOption& mat2_option, const Buffer& mat2,
                       const TensorOption& bias_option, const Buffer& bias,
                       const TensorOption& output_option, Buffer& output);
};

}  // namespace mira
