/*
 * Declares the question and the three creators through which a matrix product can be run on a
 * tensor core. Callers ask IsSupport with the same option and tensor descriptions before they
 * create a unit.
 */
#pragma once

#include <memory>

#include "mira/buffer.h"
#include "mira/kernel/base/matmul_option.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Forward declarations are enough, as these types appear only inside shared_ptr in the signatures.
class KernelImpl;
class KernelUnit;
class SessionImpl;

// Hooks for a tensor-core matrix product. This build has none: IsSupport declines, and the
// creators only fail.
struct TcMatMul {
  // Needs only descriptions, no buffers or session, so it can be asked before anything is built.
  static bool IsSupport(const MatMulOption& option, const TensorOption& mat1,
                        const TensorOption& mat2, const TensorOption& y);
  // The output description and buffer are taken by value, the inputs by reference; the other two
  // creators share this parameter list.
  static std::shared_ptr<KernelUnit> CreateClKernel(
      std::shared_ptr<SessionImpl> session, std::shared_ptr<KernelImpl> kernel,
      const MatMulOption& option, const TensorOption& mat1_option, const Buffer& mat1,
      const TensorOption& mat2_option, const Buffer& mat2, TensorOption y_option, Buffer y);
  static std::shared_ptr<KernelUnit> CreatePartialClKernel(
      std::shared_ptr<SessionImpl> session, std::shared_ptr<KernelImpl> kernel,
      const MatMulOption& option, const TensorOption& mat1_option, const Buffer& mat1,
      const TensorOption& mat2_option, const Buffer& mat2, TensorOption y_option, Buffer y);
  static std::shared_ptr<KernelUnit> Create3DClKernel(
      std::shared_ptr<SessionImpl> session, std::shared_ptr<KernelImpl> kernel,
      const MatMulOption& option, const TensorOption& mat1_option, const Buffer& mat1,
      const TensorOption& mat2_option, const Buffer& mat2, TensorOption y_option, Buffer y);
};

}  // namespace cl
}  // namespace mira
