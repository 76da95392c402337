// Layer normalisation over the trailing dimensions named by normalized_shape: mira::LayerNorm
// (with mean and reciprocal standard deviation) and mira::LayerNormBackward. An absent weight or
// bias reaches libmira as an empty operand, which then applies no scale or no shift.
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros_like.h>
#include <c10/util/Exception.h>
#include <c10/util/accumulate.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira_op/batch_norm_util.h"
#include "mira_op/dtype_check.h"

namespace at_mira {
namespace op {
namespace {

using Triple = std::tuple<at::Tensor, at::Tensor, at::Tensor>;

// [-n, ..., -1]: the last n dimensions counted from the end.
std::vector<int32_t> trailing_axes(size_t n) {
  std::vector<int32_t> axes;
  for (int32_t axis = -static_cast<int32_t>(n); axis < 0; ++axis) axes.push_back(axis);
  return axes;
}

void check_trailing_shape(const at::Tensor& input, c10::IntArrayRef normalized_shape) {
  const int64_t n = static_cast<int64_t>(normalized_shape.size());
  const int64_t ndim = input.dim();
  if (ndim >= n && input.sizes().slice(ndim - n).equals(normalized_shape)) return;
  std::ostringstream expected;
  for (int64_t extent : normalized_shape) expected << ", " << extent;
  TORCH_CHECK(false, "Given normalized_shape=", normalized_shape, ", expected input with shape [*",
              expected.str(), "], but got input of size", input.sizes());
}

// The shapes of the operands of both directions, checked in the framework's order.
void check_layer_norm_inputs(const at::Tensor& input, c10::IntArrayRef normalized_shape,
                             const at::Tensor& weight, const at::Tensor& bias) {
  TORCH_CHECK(!normalized_shape.empty(), "Expected normalized_shape to be at least 1-dimensional, ",
              "i.e., containing at least one element, but got normalized_shape = ",
              normalized_shape);
  TORCH_CHECK(!weight.defined() || weight.sizes().equals(normalized_shape),
              "Expected weight to be of same shape as normalized_shape, but got ",
              "weight of shape ", weight.sizes(), " and normalized_shape = ", normalized_shape);
  TORCH_CHECK(!bias.defined() || bias.sizes().equals(normalized_shape),
              "Expected bias to be of same shape as normalized_shape, but got ", "bias of shape ",
              bias.sizes(), " and normalized_shape = ", normalized_shape);
  check_trailing_shape(input, normalized_shape);
}

at::Tensor value_or_absent(const std::optional<at::Tensor>& tensor) {
  return tensor.has_value() ? *tensor : at::Tensor();
}

at::Tensor empty_like_or_absent(const at::Tensor& tensor) {
  return tensor.defined() ? native::TensorFactories::empty(tensor.sizes(), tensor.options())
                          : at::Tensor();
}

Triple layer_norm_nocheck(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias,
                          const std::vector<int32_t>& axes, double eps, at::Tensor& result,
                          at::Tensor& mean, at::Tensor& variance) {
  MiraExecutor::SubmitFunc body = [&axes, eps](const mira::Queue& queue,
                                               const std::vector<MiraExecutorParam>& inputs,
                                               std::vector<MiraExecutorParam>& outputs) {
    mira::LayerNormOption option(axes, eps);
    queue.Submit<mira::LayerNorm>(
        option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(), inputs[1].buffer(),
        inputs[2].option(), inputs[2].buffer(), outputs[0].option(), outputs[0].buffer(),
        outputs[1].option(), outputs[1].buffer(), outputs[2].option(), outputs[2].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(input, weight, bias).AddOutputs(result, mean, variance);
  executor.Submit();
  return {result, mean, variance};
}

// The kernel always writes the input's gradient; the weight's and bias's are computed only
// where their buffers are given.
void layer_norm_backward_nocheck(const at::Tensor& grad_in, const at::Tensor& input,
                                 const at::Tensor& mean, const at::Tensor& variance,
                                 const at::Tensor& weight, const at::Tensor& bias,
                                 at::Tensor& grad_input, at::Tensor& grad_weight,
                                 at::Tensor& grad_bias, const std::vector<int32_t>& axes) {
  MiraExecutor::SubmitFunc body = [&axes](const mira::Queue& queue,
                                          const std::vector<MiraExecutorParam>& inputs,
                                          std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::LayerNormBackward>(
        mira::LayerNormBackwardOption(axes), inputs[0].option(), inputs[0].buffer(),
        inputs[1].option(), inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
        inputs[3].option(), inputs[3].buffer(), inputs[4].option(), inputs[4].buffer(),
        inputs[5].option(), inputs[5].buffer(), outputs[0].option(), outputs[0].buffer(),
        outputs[1].option(), outputs[1].buffer(), outputs[2].option(), outputs[2].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(grad_in, input, mean, variance, weight, bias)
      .AddOutputs(grad_input, grad_weight, grad_bias);
  executor.Submit();
}

}  // namespace

Triple native_layer_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                         const std::optional<at::Tensor>& weight_ex,
                         const std::optional<at::Tensor>& bias_ex, double eps) {
  const at::Tensor weight = value_or_absent(weight_ex);
  const at::Tensor bias = value_or_absent(bias_ex);
  const size_t n = normalized_shape.size();
  check_layer_norm_inputs(input, normalized_shape, weight, bias);
  batch_norm::CheckParameterTypes(input, {weight, bias});
  RefuseDtypeUnless(c10::isFloatingType(input.scalar_type()), "LayerNormKernelImpl",
                    input.scalar_type());
  const std::vector<int32_t> axes = trailing_axes(n);
  const c10::IntArrayRef leading = input.sizes().slice(0, input.dim() - n);
  // The framework's statistics keep the normalized dimensions as ones; the device writes them
  // through views of the leading shape.
  std::vector<int64_t> stat_shape = leading.vec();
  stat_shape.resize(input.dim(), 1);
  // A reduced-precision input with float parameters keeps float statistics, as the framework does.
  const bool float_params = (weight.defined() && weight.scalar_type() == c10::kFloat) ||
                            (bias.defined() && bias.scalar_type() == c10::kFloat);
  const c10::TensorOptions stat_options =
      c10::isReducedFloatingType(input.scalar_type()) && float_params
          ? input.options().dtype(c10::kFloat)
          : input.options();
  at::Tensor mean = native::TensorFactories::empty(stat_shape, stat_options);
  at::Tensor rstd = native::TensorFactories::empty(stat_shape, stat_options);
  at::Tensor result = native::TensorFactories::empty(input.sizes(), input.options());
  if (c10::multiply_integers(normalized_shape) == 0) {
    // Rows of no elements: the framework's mean 0 and rstd NaN (no variance to take).
    mean.fill_(0);
    rstd.fill_(std::numeric_limits<double>::quiet_NaN());
    return {result, mean, rstd};
  }
  at::Tensor mean_rows = mean.view(leading);
  at::Tensor rstd_rows = rstd.view(leading);
  layer_norm_nocheck(input, weight, bias, axes, eps, result, mean_rows, rstd_rows);
  return {result, mean, rstd};
}

// Only the gradients the mask asks for are returned; an absent gamma or beta has none. Over no
// rows, gamma's and beta's gradients are zeros, as the framework gives them.
Triple native_layer_norm_backward(const at::Tensor& d_y, const at::Tensor& X,
                                  at::IntArrayRef normalized_shape, const at::Tensor& mean,
                                  const at::Tensor& variance,
                                  const std::optional<at::Tensor>& gamma,
                                  const std::optional<at::Tensor>& beta,
                                  std::array<bool, 3> output_mask) {
  const at::Tensor gamma_tensor = value_or_absent(gamma);
  const at::Tensor beta_tensor = value_or_absent(beta);
  check_layer_norm_inputs(X, normalized_shape, gamma_tensor, beta_tensor);
  // The bias is read by no kernel here: only its gradient's type is checked, below.
  batch_norm::CheckParameterTypes(X, {gamma_tensor});
  // As the framework: the gradient of an absent weight or bias cannot be asked for.
  TORCH_CHECK(!output_mask[1] || gamma_tensor.defined(),
              "native_layer_norm_backward: the weight's gradient was asked for without a weight");
  TORCH_CHECK(!output_mask[2] || beta_tensor.defined(),
              "native_layer_norm_backward: the bias's gradient was asked for without a bias");
  // Over no rows the framework runs no kernel, so any dtype passes there.
  const c10::IntArrayRef leading = X.sizes().slice(0, X.dim() - normalized_shape.size());
  RefuseDtypeUnless(c10::isFloatingType(X.scalar_type()) || c10::multiply_integers(leading) == 0,
                    "LayerNormBackwardKernelImpl", X.scalar_type());
  // The saved statistics are read in the weight's type: float where a half or bfloat16 input
  // comes with a float weight, the input's type otherwise (the bias does not count). A bias's
  // gradient is written in that type too.
  if (c10::multiply_integers(leading) != 0) {
    const c10::ScalarType stat_type =
        gamma_tensor.defined() && gamma_tensor.scalar_type() != X.scalar_type() ? c10::kFloat
                                                                                : X.scalar_type();
    for (const at::Tensor* stat : {&mean, &variance}) {
      TORCH_CHECK(stat->scalar_type() == stat_type, "expected scalar type ", stat_type,
                  " but found ", stat->scalar_type());
    }
    TORCH_CHECK(!output_mask[2] || beta_tensor.scalar_type() == stat_type, "expected scalar type ",
                stat_type, " but found ", beta_tensor.scalar_type());
  }
  const bool want_weight = output_mask[1] && gamma_tensor.defined();
  const bool want_bias = output_mask[2] && beta_tensor.defined();
  at::Tensor grad_input = native::TensorFactories::empty(X.sizes(), X.options());
  if (X.numel() == 0) {
    return {output_mask[0] ? grad_input : at::Tensor(),
            want_weight ? at::zeros_like(gamma_tensor) : at::Tensor(),
            want_bias ? at::zeros_like(beta_tensor) : at::Tensor()};
  }
  at::Tensor grad_weight = want_weight ? empty_like_or_absent(gamma_tensor) : at::Tensor();
  at::Tensor grad_bias = want_bias ? empty_like_or_absent(beta_tensor) : at::Tensor();
  const std::vector<int32_t> axes = trailing_axes(normalized_shape.size());
  layer_norm_backward_nocheck(d_y, X, mean.reshape(leading), variance.reshape(leading),
                              gamma_tensor, beta_tensor, grad_input, grad_weight, grad_bias, axes);
  return {output_mask[0] ? grad_input : at::Tensor(), grad_weight, grad_bias};
}

}  // namespace op
}  // namespace at_mira
