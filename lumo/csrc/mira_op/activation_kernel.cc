// The activation functions: one mira::Activation type each (gelu_backward: mira::GeLUBackward).
#include <ATen/native/Gelu.h>
#include <ATen/Functions.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/Resize.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/string_view.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/train/activation_backward.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/utils.h"

namespace at_mira {
namespace op {
namespace {

using ActivationType = mira::ActivationOption::Type;

// One mira::Activation from self into result, with the function's two parameters.
at::Tensor& activation_submit(const at::Tensor& self, at::Tensor& result,
                              const mira::ActivationOption& option) {
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Activation>(option, inputs[0].option(), inputs[0].buffer(),
                                   outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, result);
}

template <ActivationType kType>
at::Tensor& activation_out_nocheck(const at::Tensor& self, at::Tensor& result) {
  mira::ActivationOption option(kType, 0.0f, 0.0f);
  if (kType == mira::ActivationOption::kHardSigmoid) {
    // clamp(x / 6 + 1 / 2, 0, 1)
    option.alpha_ = 1.0f / 6.0f;
    option.beta_ = 0.5f;
  }
  return activation_submit(self, result, option);
}

at::Tensor& gelu_out_nocheck(const at::Tensor& self, c10::string_view approximate,
                             at::Tensor& result) {
  const ActivationType type = at::native::get_gelutype_enum(approximate) ==
                                      at::native::GeluType::Tanh
                                  ? mira::ActivationOption::kGeLUApproximateTanH
                                  : mira::ActivationOption::kGeLU;
  return activation_submit(self, result, mira::ActivationOption(type, 0.0f, 0.0f));
}

at::Tensor& gelu_backward_out_nocheck(const at::Tensor& grad, const at::Tensor& self,
                                      at::Tensor& grad_result) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::GeLUBackward>(inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                                     inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {grad, self}, grad_result);
}

at::Tensor& hardtanh_out_nocheck(const at::Tensor& self, const c10::Scalar& min,
                                 const c10::Scalar& max, at::Tensor& result) {
  // Converted before anything is submitted: a bound beyond the float range is refused.
  const float lower = min.to<float>();
  const float upper = max.to<float>();
  return activation_submit(self, result,
                           mira::ActivationOption(mira::ActivationOption::kHardTanH, lower, upper));
}

// The framework's constants of selu, which reaches elu with them.
constexpr double kSeluAlpha = 1.6732632423543772848170429916717;
constexpr double kSeluScale = 1.0507009873554804934193349852946;

// scale * (x > 0 ? x : alpha * (exp(input_scale * x) - 1)). The plain and the selu parameters
// are one kernel; other parameters compose the device's element-wise operators.
at::Tensor& elu_out_nocheck(const at::Tensor& self, const c10::Scalar& alpha,
                            const c10::Scalar& scale, const c10::Scalar& input_scale,
                            at::Tensor& result) {
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"elu\" not implemented for '", self.scalar_type(), "'");
  const double a = alpha.to<double>();
  const double s = scale.to<double>();
  const double in = input_scale.to<double>();
  if (in == 1.0 && s == 1.0) {
    return activation_submit(self, result,
                             mira::ActivationOption(mira::ActivationOption::kELU, float(a), 0.0f));
  }
  if (in == 1.0 && a == kSeluAlpha && s == kSeluScale) {
    return activation_submit(self, result,
                             mira::ActivationOption(mira::ActivationOption::kSeLU, 0.0f, 0.0f));
  }
  at::Tensor negative = (at::exp(self * in) - 1) * (a * s);
  return result.copy_(at::where(self <= 0, negative, self * s));
}

}  // namespace

at::Tensor elu(const at::Tensor& self, const c10::Scalar& alpha, const c10::Scalar& scale,
               const c10::Scalar& input_scale) {
  at::Tensor result = native::TensorFactories::empty_like(self);
  return elu_out_nocheck(self, alpha, scale, input_scale, result);
}

at::Tensor& elu_(at::Tensor& self, const c10::Scalar& alpha, const c10::Scalar& scale,
                 const c10::Scalar& input_scale) {
  return op_scheme::WriteThroughContiguous(self, [&](at::Tensor& contiguous) {
    elu_out_nocheck(contiguous, alpha, scale, input_scale, contiguous);
  });
}

at::Tensor& elu_out(const at::Tensor& self, const c10::Scalar& alpha, const c10::Scalar& scale,
                    const c10::Scalar& input_scale, at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, self);
  return op_scheme::WriteThroughContiguous(out, [&](at::Tensor& contiguous) {
    elu_out_nocheck(self, alpha, scale, input_scale, contiguous);
  });
}

// The framework's gradient of elu, from the input or (is_result) from the result, composed of
// the device's element-wise operators.
at::Tensor& elu_backward_out(const at::Tensor& grad_output, const c10::Scalar& alpha,
                             const c10::Scalar& scale, const c10::Scalar& input_scale,
                             bool is_result, const at::Tensor& self_or_result,
                             at::Tensor& grad_input) {
  const double negcoef = alpha.to<double>() * scale.to<double>();
  const double poscoef = scale.to<double>();
  const double negiptcoef = input_scale.to<double>();
  TORCH_CHECK(!is_result || negcoef >= 0.0,
              "In-place elu backward calculation is triggered with a negative slope which is not "
              "supported. This is caused by calling in-place forward function with a negative "
              "slope, please call out-of-place version instead.");
  const at::Tensor& x = self_or_result;
  at::Tensor negative = is_result ? grad_output * negiptcoef * (x + negcoef)
                                  : grad_output * (negiptcoef * negcoef) * at::exp(x * negiptcoef);
  at::Tensor value = at::where(x <= 0, negative, grad_output * poscoef);
  at::native::resize_output(grad_input, value.sizes());
  OpUtils::check_out_dtype(grad_input, value.scalar_type());
  return grad_input.copy_(value);
}

at::Tensor elu_backward(const at::Tensor& grad_output, const c10::Scalar& alpha,
                        const c10::Scalar& scale, const c10::Scalar& input_scale, bool is_result,
                        const at::Tensor& self_or_result) {
  at::Tensor grad_input = native::TensorFactories::empty_like(grad_output);
  return elu_backward_out(grad_output, alpha, scale, input_scale, is_result, self_or_result,
                          grad_input);
}

// Functional and in-place forms; the in-place form writes into self without checks.
#define MIRA_ACTIVATION_OP(NAME, TYPE, FLOATING)                               \
  at::Tensor NAME(const at::Tensor& self) {                                    \
    at::Tensor result = EmptyElementwiseResult(self, FLOATING);                \
    return activation_out_nocheck<mira::ActivationOption::TYPE>(self, result); \
  }                                                                            \
  at::Tensor& NAME##_(at::Tensor& self) {                                      \
    return activation_out_nocheck<mira::ActivationOption::TYPE>(self, self);   \
  }
// The out form, for the functions that have one.
#define MIRA_ACTIVATION_OUT(NAME, TYPE)                                        \
  at::Tensor& NAME##_out(const at::Tensor& self, at::Tensor& result) {         \
    OpUtils::check_and_resize_out({self}, result, self);                       \
    return activation_out_nocheck<mira::ActivationOption::TYPE>(self, result); \
  }

MIRA_ACTIVATION_OP(relu, kReLU, false)
MIRA_ACTIVATION_OP(selu, kSeLU, false)
MIRA_ACTIVATION_OP(sigmoid, kSigmoid, true)
MIRA_ACTIVATION_OUT(sigmoid, kSigmoid)
MIRA_ACTIVATION_OP(hardsigmoid, kHardSigmoid, true)
MIRA_ACTIVATION_OUT(hardsigmoid, kHardSigmoid)
MIRA_ACTIVATION_OP(silu, kSiLU, false)
MIRA_ACTIVATION_OUT(silu, kSiLU)
MIRA_ACTIVATION_OP(hardswish, kHardSwish, true)
MIRA_ACTIVATION_OUT(hardswish, kHardSwish)

#undef MIRA_ACTIVATION_OUT
#undef MIRA_ACTIVATION_OP

at::Tensor gelu(const at::Tensor& self, c10::string_view approximate) {
  at::Tensor result = native::TensorFactories::empty_like(self);
  return gelu_out_nocheck(self, approximate, result);
}

at::Tensor& gelu_out(const at::Tensor& self, c10::string_view approximate, at::Tensor& result) {
  OpUtils::check_and_resize_out({self}, result, self);
  return gelu_out_nocheck(self, approximate, result);
}

// The gradient of the form that `approximate` names: GeLUBackward for the exact (erf) form, the
// derivative of the tanh form as fast_gelu_backward computes it.
at::Tensor gelu_backward(const at::Tensor& grad, const at::Tensor& self,
                         c10::string_view approximate) {
  if (at::native::get_gelutype_enum(approximate) == at::native::GeluType::Tanh) {
    return op::fast_gelu_backward(grad, self);
  }
  at::Tensor grad_result = native::TensorFactories::empty_like(self);
  return gelu_backward_out_nocheck(grad, self, grad_result);
}

at::Tensor& hardtanh_out(const at::Tensor& self, const c10::Scalar& min, const c10::Scalar& max,
                         at::Tensor& result) {
  OpUtils::check_and_resize_out({self}, result, self);
  return hardtanh_out_nocheck(self, min, max, result);
}

at::Tensor hardtanh(const at::Tensor& self, const c10::Scalar& min, const c10::Scalar& max) {
  at::Tensor result = native::TensorFactories::empty(self.sizes(), self.options());
  return hardtanh_out(self, min, max, result);
}

at::Tensor& hardtanh_(at::Tensor& self, const c10::Scalar& min, const c10::Scalar& max) {
  return hardtanh_out(self, min, max, self);
}

}  // namespace op
}  // namespace at_mira
