#pragma once

// Host side shared by the loss kernels: operand checks, and the element-wise losses (one loss
// per element, or their mean or sum reduced by one work-group) and their gradients.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mira/buffer.h"
#include "mira/kernel/train/loss_option.h"
#include "mira/platform/cl/kernel/flat_layout.h"
#include "mira/platform/cl/kernel_impl.h"
#include "mira/tensor_option.h"

namespace mira {
namespace cl {

// Work-group size of the reducing loss programs.
constexpr int kLossBlock = 64;

// Refuses a reduced result whose tensor holds no element, or whose memory does not hold it.
void CheckReducedOutput(const std::string& kernel, const FlatOperand& output);

// Refuses a tensor whose element count is not `count`, and memory that does not hold it.
void CheckCount(const std::string& kernel, const FlatOperand& operand, int64_t count);

// "Unsupport <loss> operator type: <value>" for a reduction outside the enumeration.
[[noreturn]] void ThrowUnsupportedReduction(const std::string& loss, LossReduction reduction);

// The reduction's name in program texts: "none", "mean", or "sum" ("mean" when `sum_is_mean`, for
// programs where a sum is a mean without its division); another value is refused naming `loss`.
std::string LossReductionCode(const std::string& loss, LossReduction reduction, bool sum_is_mean);

// Fills the first element of a reduced result over no elements: 0 for a sum, NaN for a mean
// (float and half results; other types get 0). Returns `wait` when there is nothing to fill.
ClEventVector FillEmptyReduction(const std::shared_ptr<QueueImpl>& queue, const ClEventVector& wait,
                                 LossReduction reduction, const TensorOption& output_option,
                                 const Buffer& output);

// How one element-wise loss differs from the others.
struct ElementwiseLossProgram {
  const char* source;       // its .cl file
  const char* prefix;       // its kernel functions are prefix_none and prefix_mean
  const char* none_switch;  // defined for the reduction kNone
  bool key_by_function;     // program key tag: the function name, else "test"
};

// L1, mean squared error and soft margin losses over n = the input's element count.
class ElementwiseLossKernel : public KernelImpl {
 public:
  bool Verify() const override;
  ~ElementwiseLossKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;
  ClEventVector BeforeEnqueue(std::shared_ptr<QueueImpl> queue,
                              const ClEventVector& wait) const override;

  // "none" for kNone, "mean" for kMean and kSum (which differ only in the scale).
  std::string GetOpCode() const;

 protected:
  ElementwiseLossKernel(const std::string& name, const ElementwiseLossProgram& program,
                        LossReduction reduction, const TensorOption& input_option,
                        const Buffer& input, const TensorOption& target_option,
                        const Buffer& target, const TensorOption& output_option, Buffer& output);

 private:
  ElementwiseLossProgram program_;
  LossReduction reduction_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption output_option_;
  Buffer input_;
  Buffer target_;
  Buffer output_;
};

template <typename Option>
class ElementwiseLossOf : public ElementwiseLossKernel {
 public:
  ElementwiseLossOf(const std::string& name, const ElementwiseLossProgram& program,
                    const Option& option, const TensorOption& input_option, const Buffer& input,
                    const TensorOption& target_option, const Buffer& target,
                    const TensorOption& output_option, Buffer& output)
      : ElementwiseLossKernel(name, program, option.reduction_, input_option, input, target_option,
                              target, output_option, output),
        option_(option) {}

 protected:
  Option option_;
};

// How one element-wise loss gradient differs from the other.
struct ElementwiseLossGradProgram {
  const char* source;       // its .cl file, whose kernel function has the same name
  const char* none_switch;  // defined for the reduction kNone (one incoming gradient per element)
  float scale;              // the factor for kNone and kSum; kMean divides it by n
  bool sum_is_mean;         // kSum is reported as "mean" by GetOpCode
};

// Gradients of the mean squared error and soft margin losses: incoming gradient (one per element
// for kNone, else one value), input, target, result; n = the result's element count.
class ElementwiseLossGradKernel : public KernelImpl {
 public:
  bool Verify() const override;
  ~ElementwiseLossGradKernel() override;
  void Compile(std::shared_ptr<SessionImpl> session) override;

  std::string GetOpCode() const;

 protected:
  ElementwiseLossGradKernel(const std::string& name, const ElementwiseLossGradProgram& program,
                            LossReduction reduction, const TensorOption& grad_option,
                            const Buffer& grad, const TensorOption& input_option,
                            const Buffer& input, const TensorOption& target_option,
                            const Buffer& target, const TensorOption& output_option,
                            Buffer& output);

 private:
  ElementwiseLossGradProgram program_;
  LossReduction reduction_;
  TensorOption grad_option_;
  TensorOption input_option_;
  TensorOption target_option_;
  TensorOption output_option_;
  Buffer grad_;
  Buffer input_;
  Buffer target_;
  Buffer output_;
};

template <typename Option>
class ElementwiseLossGradOf : public ElementwiseLossGradKernel {
 public:
  ElementwiseLossGradOf(const std::string& name, const ElementwiseLossGradProgram& program,
                        const Option& option, const TensorOption& grad_option, const Buffer& grad,
                        const TensorOption& input_option, const Buffer& input,
                        const TensorOption& target_option, const Buffer& target,
                        const TensorOption& output_option, Buffer& output)
      : ElementwiseLossGradKernel(name, program, option.reduction_, grad_option, grad, input_option,
                                  input, target_option, target, output_option, output),
        option_(option) {}

 protected:
  Option option_;
};

}  // namespace cl
}  // namespace mira
