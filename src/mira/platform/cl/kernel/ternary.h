#pragma once

#include <memory>
#include <string>

#include "mira/buffer.h"
#include "mira/kernel/base/elementwise_option.h"
#include "mira/platform/cl/kernel/broadcast_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// The operands of one y = op(x0, x1, x2) run of "ternary.cl"; the inputs share x0's type.
struct TernaryOperands {
  TensorOption x0_option;
  Buffer x0;
  TensorOption x1_option;
  Buffer x1;
  TensorOption x2_option;
  Buffer x2;
  TensorOption y_option;
  Buffer y;
};

// The operator's name in "ternary.cl" for a TernaryOption code ("ADDCDIV", "ADDCMUL", "LERP");
// throws std::invalid_argument for other codes.
std::string TernaryOpName(int32_t type);

// Lays the operands out into `layout` and appends to `kernel` one unit of "ternary.cl" (program
// key "<kernel name>::ternary") computing `op` with the factor `alpha`.
void AppendTernaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                       const std::string& op, float alpha, const TernaryOperands& operands,
                       BroadcastLayout& layout);

// y = x0 + (x1 / x2) * alpha, x0 + (x1 * x2) * alpha or x0 + x2 * (x1 - x0), broadcast.
class TernaryKernel : public KernelImpl {
 public:
  TernaryKernel(const TernaryOption& option, const TensorOption& x0_option, const Buffer& x0,
                const TensorOption& x1_option, const Buffer& x1, const TensorOption& x2_option,
                const Buffer& x2, const TensorOption& y_option, Buffer& y);
  bool Verify() const override;
  ~TernaryKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  std::string GetOpCode() const { return TernaryOpName(option_.type_); }

 private:
  TernaryOption option_;
  TernaryOperands operands_;
  BroadcastLayout layout_;
};

}  // namespace cl
}  // namespace mira
