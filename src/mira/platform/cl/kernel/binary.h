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

// The operands of one y = x0 op x1 run of "binary.cl".
struct BinaryOperands {
  TensorOption x0_option;
  Buffer x0;
  TensorOption x1_option;
  Buffer x1;
  TensorOption y_option;
  Buffer y;
};

// Lays the operands out into `layout` and appends to `kernel` one unit of "binary.cl" (program
// key "<kernel name>::test") that computes `op` in the type `accum` with the factor `alpha`.
void AppendBinaryUnit(KernelImpl& kernel, const std::shared_ptr<SessionImpl>& session,
                      const std::string& op, DataType accum, double alpha,
                      const BinaryOperands& operands, BroadcastLayout& layout);

// y = x0 op x1 with broadcasting, for the 25 operators of BinaryOption.
class BinaryKernel : public KernelImpl {
 public:
  BinaryKernel(const BinaryOption& option, const TensorOption& x0_option, const Buffer& x0,
               const TensorOption& x1_option, const Buffer& x1, const TensorOption& y_option,
               Buffer& y);
  bool Verify() const override;
  ~BinaryKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  // The operator's name in the program ("ADD"); throws std::invalid_argument for other codes.
  std::string GetOpCode() const;

 private:
  BinaryOption option_;
  BinaryOperands operands_;
  BroadcastLayout layout_;
};

}  // namespace cl
}  // namespace mira
