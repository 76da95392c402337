// Batch normalisation backward over the channel dimension 1: mira::BatchNormBackward computes
// all three gradients; the masked ones are dropped afterwards.
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>
#include <c10/core/ScalarType.h>

#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira_op/batch_norm_util.h"
#include "mira_op/dtype_check.h"

namespace at_mira {
namespace op {
namespace {

void batch_norm_backward_nocheck(const at::Tensor& grad_out, const at::Tensor& input,
                                 const at::Tensor& weight, const at::Tensor& running_mean,
                                 const at::Tensor& running_var, const at::Tensor& save_mean,
                                 const at::Tensor& save_rstd, bool train, double eps,
                                 at::Tensor& grad_input, at::Tensor& grad_weight,
                                 at::Tensor& grad_bias) {
  MiraExecutor::SubmitFunc body = [train, eps](const mira::Queue& queue,
                                               const std::vector<MiraExecutorParam>& inputs,
                                               std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::BatchNormBackward>(
        mira::BatchNormBackwardOption(eps, train), inputs[0].option(), inputs[0].buffer(),
        inputs[1].option(), inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
        inputs[3].option(), inputs[3].buffer(), inputs[4].option(), inputs[4].buffer(),
        inputs[5].option(), inputs[5].buffer(), inputs[6].option(), inputs[6].buffer(),
        outputs[0].option(), outputs[0].buffer(), outputs[1].option(), outputs[1].buffer(),
        outputs[2].option(), outputs[2].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(grad_out, input, weight, running_mean, running_var, save_mean, save_rstd)
      .AddOutputs(grad_input, grad_weight, grad_bias);
  executor.Submit();
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> native_batch_norm_backward(
    const at::Tensor& grad_out, const at::Tensor& self, const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& running_mean_opt,
    const std::optional<at::Tensor>& running_var_opt,
    const std::optional<at::Tensor>& save_mean_opt,
    const std::optional<at::Tensor>& save_invstd_opt, bool train, double eps,
    std::array<bool, 3> grad_input_mask) {
  using batch_norm::Fill;
  using batch_norm::ValueOr;
  // The framework refuses the dtype even before the dimensions.
  RefuseDtypeUnless(c10::isFloatingType(self.scalar_type()), "batch_norm_backward_cpu",
                    self.scalar_type());
  (void)self.size(1);  // fewer than two dimensions: the framework's dimension error
  // The parameters and statistics take the forward's dtype rule (float ones for a half input).
  const at::Tensor absent;
  batch_norm::CheckParameterTypes(
      self, {weight_opt.value_or(absent), running_mean_opt.value_or(absent),
             running_var_opt.value_or(absent), save_mean_opt.value_or(absent),
             save_invstd_opt.value_or(absent)});
  const at::Tensor weight = ValueOr(weight_opt, self, Fill::kOnes);
  const at::Tensor running_mean = ValueOr(running_mean_opt, self, Fill::kZeros);
  const at::Tensor running_var = ValueOr(running_var_opt, self, Fill::kOnes);
  // The device reads statistics of its compute type, as the forward saved them before any
  // conversion.
  const c10::ScalarType compute = batch_norm::ComputeType(self);
  auto as_compute = [compute](const at::Tensor& t) {
    return !t.defined() || t.scalar_type() == compute ? t : t.to(compute);
  };
  const at::Tensor save_mean = as_compute(save_mean_opt.value_or(at::Tensor()));
  const at::Tensor save_invstd = as_compute(save_invstd_opt.value_or(at::Tensor()));
  at::Tensor grad_input = native::TensorFactories::empty(self.sizes(), self.options());
  // The parameters' gradients take the type of the first given parameter or statistic (float
  // ones for a reduced-precision input), else the input's.
  c10::ScalarType param_type = self.scalar_type();
  for (const std::optional<at::Tensor>* given :
       {&weight_opt, &running_mean_opt, &running_var_opt, &save_mean_opt, &save_invstd_opt}) {
    if (given->has_value() && (*given)->defined()) {
      param_type = (*given)->scalar_type();
      break;
    }
  }
  // Over no elements the kernel has nothing to sum: the parameters' gradients are zeros.
  if (self.numel() == 0) {
    const c10::TensorOptions options = weight.options().dtype(param_type);
    return {grad_input_mask[0] ? grad_input : at::Tensor(),
            grad_input_mask[1] ? at::zeros(weight.sizes(), options) : at::Tensor(),
            grad_input_mask[2] ? at::zeros(weight.sizes(), options) : at::Tensor()};
  }
  at::Tensor grad_weight = native::TensorFactories::empty(weight.sizes(), weight.options());
  at::Tensor grad_bias = native::TensorFactories::empty(weight.sizes(), weight.options());
  batch_norm_backward_nocheck(grad_out, self, weight, running_mean, running_var, save_mean,
                              save_invstd, train, eps, grad_input, grad_weight, grad_bias);
  return {grad_input_mask[0] ? grad_input : at::Tensor(),
          grad_input_mask[1] ? grad_weight.to(param_type) : at::Tensor(),
          grad_input_mask[2] ? grad_bias.to(param_type) : at::Tensor()};
}

}  // namespace op
}  // namespace at_mira
