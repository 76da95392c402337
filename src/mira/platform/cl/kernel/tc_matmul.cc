/*
 * Stands in for the tensor-core matrix product in a build that has none. IsSupport answers no for
 * every request, and each creator throws, so callers must ask first and take another path.
 */
#include "mira/platform/cl/kernel/tc_matmul.h"

#include <stdexcept>

namespace mira {
namespace cl {
namespace {

// Being noreturn lets the creators below end without a return value, although they are declared to
// return a unit.
[[noreturn]] void ThrowUnsupported() {
  throw std::runtime_error(
      "Create tensorcore matmul kernel unit fail,  current build don't support tensorcore.");
}

}  // namespace

// The parameters are unnamed because no shape, type or option changes the answer.
bool TcMatMul::IsSupport(const MatMulOption&, const TensorOption&, const TensorOption&,
                         const TensorOption&) {
  return false;
}

// Fails with std::runtime_error instead of returning a null unit, so a caller that skipped
// IsSupport stops here.
std::shared_ptr<KernelUnit> TcMatMul::CreateClKernel(std::shared_ptr<SessionImpl>,
                                                     std::shared_ptr<KernelImpl>,
                                                     const MatMulOption&, const TensorOption&,
                                                     const Buffer&, const TensorOption&,
                                                     const Buffer&, TensorOption, Buffer) {
  ThrowUnsupported();
}

std::shared_ptr<KernelUnit> TcMatMul::CreatePartialClKernel(
    std::shared_ptr<SessionImpl>, std::shared_ptr<KernelImpl>, const MatMulOption&,
    const TensorOption&, const Buffer&, const TensorOption&, const Buffer&, TensorOption, Buffer) {
  ThrowUnsupported();
}

std::shared_ptr<KernelUnit> TcMatMul::Create3DClKernel(std::shared_ptr<SessionImpl>,
                                                       std::shared_ptr<KernelImpl>,
                                                       const MatMulOption&, const TensorOption&,
                                                       const Buffer&, const TensorOption&,
                                                       const Buffer&, TensorOption, Buffer) {
  ThrowUnsupported();
}

}  // namespace cl
}  // namespace mira
