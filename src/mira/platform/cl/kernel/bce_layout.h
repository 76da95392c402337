#pragma once

// Host side shared by the binary cross entropy losses (on probabilities or on logits): n inputs,
// n targets, optional per-element weights and positive weights, one loss per element or their sum
// or mean over n, reduced by one work-group.

#include <memory>
#include <string>

#include "mira/buffer.h"
#include "mira/kernel/train/loss_option.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Which program a binary cross entropy kernel runs.
struct BinaryCrossEntropyProgram {
  const char* source;         // its .cl file, listed before "bce_loss.cl" unless it is that file
  const char* none_function;  // one loss per element
  const char* mean_function;  // sum or mean
};

class BinaryCrossEntropyLossKernel : public KernelImpl {
 public:
  bool Verify() const override;
  ~BinaryCrossEntropyLossKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override;

 protected:
  // An operand that was not given is passed as the target's copies with its flag false.
  BinaryCrossEntropyLossKernel(const std::string& name, const BinaryCrossEntropyProgram& program,
                               LossReduction reduction, const TensorOption& input_option,
                               const Buffer& input, const TensorOption& target_option,
                               const Buffer& target, const TensorOption& weight_option,
                               const Buffer& weight, const TensorOption& pos_weight_option,
                               const Buffer& pos_weight, const TensorOption& output_option,
                               Buffer& output, bool with_weight, bool with_pos_weight);

 private:
  // Reductions other than mean and sum keep one loss per element.
  bool Reduced() const;

  BinaryCrossEntropyProgram program_;
  LossReduction reduction_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption weight_option_;
  TensorOption pos_weight_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer target_;
  Buffer weight_;
  Buffer pos_weight_;
  Buffer output_;
  bool with_weight_;
  bool with_pos_weight_;
};

}  // namespace cl
}  // namespace mira
