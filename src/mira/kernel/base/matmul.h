#pragma once

#include <memory>

#include "mira/kernel/base/matmul_option.h"
#include "mira/kernel/operator.h"

namespace mira {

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
