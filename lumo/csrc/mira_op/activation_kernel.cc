// The activation functions: one mira::Activation type each (gelu_backward: mira::GeLUBackward or
// mira::GeLUTanhBackward; hardtanh: the clamp, as the framework computes it).
#include <ATen/ExpandUtils.h>
#include <ATen/Functions.h>
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/Gelu.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/string_view.h>

#include <utility>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira/kernel/train/activation_backward.h"
#include "mira_op/dtype_check.h"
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
    option.alpha_ = 1.0 / 6.0;
    option.beta_ = 0.5;
  }
  return activation_submit(self, result, option);
}

// The inputs the framework refuses: bool for relu, and for the functions it computes for floating
// types only any integral or bool input, never computed and rounded back.
template <ActivationType kType>
void CheckActivationInput(const at::Tensor& self, const char* name) {
  constexpr bool kFloatingOnly = kType == mira::ActivationOption::kSiLU ||
                                 kType == mira::ActivationOption::kHardSigmoid ||
                                 kType == mira::ActivationOption::kHardSwish;
  if (kType == mira::ActivationOption::kReLU) {
    TORCH_CHECK(self.scalar_type() != at::kBool, "Boolean inputs not supported for relu");
  }
  if (!kFloatingOnly) return;
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()), "\"", name,
                              "\" not implemented for '", self.scalar_type(), "'");
}

// In place, as the framework: relu refuses Bool before it finds self overlapping itself; the
// others find the overlap first, then refuse the dtype.
template <ActivationType kType>
void CheckActivationInplace(const at::Tensor& self, const char* name) {
  constexpr bool kDtypeFirst = kType == mira::ActivationOption::kReLU;
  if (!kDtypeFirst) OpUtils::check_memory_overlaps({}, {self});
  CheckActivationInput<kType>(self, name);
  if (kDtypeFirst) OpUtils::check_memory_overlaps({}, {self});
}

void CheckGeluInput(const at::Tensor& self) {
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"GeluKernelImpl\" not implemented for '", self.scalar_type(), "'");
}

at::Tensor& gelu_out_nocheck(const at::Tensor& self, c10::string_view approximate,
                             at::Tensor& result) {
  const ActivationType type =
      at::native::get_gelutype_enum(approximate) == at::native::GeluType::Tanh
          ? mira::ActivationOption::kGeLUApproximateTanH
          : mira::ActivationOption::kGeLU;
  return activation_submit(self, result, mira::ActivationOption(type, 0.0f, 0.0f));
}

// GradientOp is the kernel of the form: mira::GeLUBackward or mira::GeLUTanhBackward.
template <typename GradientOp>
at::Tensor& gelu_backward_out_nocheck(const at::Tensor& grad, const at::Tensor& self,
                                      at::Tensor& grad_result) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<GradientOp>(inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                             inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {grad, self}, grad_result);
}

// As the framework: hardtanh is clamp with limits that do not promote; integral inputs take them
// truncated to integers (never negative for uint8). The clamp keeps NaN limits (the result is
// NaN) and gives the limits to the device in self's dtype, so an int32 maximum of 2**31 - 1 is
// not rounded through float. Checked before out is resized.
std::pair<c10::Scalar, c10::Scalar> hardtanh_limits(const at::Tensor& self,
                                                    const c10::Scalar& min,
                                                    const c10::Scalar& max) {
  if (!c10::isIntegralType(self.scalar_type(), /*includeBool=*/false)) return {min, max};
  const int64_t lo = min.toLong();
  const int64_t hi = max.toLong();
  TORCH_CHECK(self.scalar_type() != at::kByte || (lo >= 0 && hi >= 0),
              "cannot do hardtanh on an unsigned type with negative limits");
  return {lo, hi};
}

// A coefficient in the compute type: float for every floating type but double, refused as the
// framework refuses one beyond float's range.
double elu_coefficient(const c10::Scalar& value, c10::ScalarType compute) {
  return compute == c10::kDouble ? value.to<double>() : static_cast<double>(value.to<float>());
}

// scale * x for x >= 0, expm1(input_scale * x) * (alpha * scale) below: one kernel for every
// parameter set (selu and celu reach elu with theirs).
at::Tensor& elu_out_nocheck(const at::Tensor& self, const c10::Scalar& alpha,
                            const c10::Scalar& scale, const c10::Scalar& input_scale,
                            at::Tensor& result) {
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"elu\" not implemented for '", self.scalar_type(), "'");
  const c10::ScalarType compute = self.scalar_type() == c10::kDouble ? c10::kDouble : c10::kFloat;
  mira::ActivationOption option(mira::ActivationOption::kELU, elu_coefficient(alpha, compute),
                                0.0);
  option.scale_ = elu_coefficient(scale, compute);
  option.input_scale_ = elu_coefficient(input_scale, compute);
  return activation_submit(self, result, option);
}

}  // namespace

at::Tensor elu(const at::Tensor& self, const c10::Scalar& alpha, const c10::Scalar& scale,
               const c10::Scalar& input_scale) {
  at::Tensor result = native::TensorFactories::empty_like(self);
  return elu_out_nocheck(self, alpha, scale, input_scale, result);
}

at::Tensor& elu_(at::Tensor& self, const c10::Scalar& alpha, const c10::Scalar& scale,
                 const c10::Scalar& input_scale) {
  OpUtils::check_memory_overlaps({}, {self});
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
  // As the framework: the slope checked is alpha's alone, then the operands' type (floating only).
  TORCH_CHECK(!is_result || alpha.to<double>() >= 0.0,
              "In-place elu backward calculation is triggered with a negative slope which is not "
              "supported. This is caused by calling in-place forward function with a negative "
              "slope, please call out-of-place version instead.");
  const c10::ScalarType common = at::result_type(grad_output, self_or_result);
  op_scheme::CheckCanCast(common, grad_input.scalar_type(), "elu_backward_out");
  RefuseDtypeUnless(c10::isFloatingType(common), "elu_backward", common);
  // As the framework, in the compute type (float for half and bfloat16, whose intermediates would
  // overflow) with coefficients rounded to it, multiplied left to right.
  const c10::ScalarType compute = common == c10::kDouble ? c10::kDouble : c10::kFloat;
  const double alpha_c = elu_coefficient(alpha, compute);
  const double poscoef = elu_coefficient(scale, compute);
  const double negiptcoef = elu_coefficient(input_scale, compute);
  const double negcoef =
      compute == c10::kDouble
          ? alpha_c * poscoef
          : static_cast<double>(static_cast<float>(alpha_c) * static_cast<float>(poscoef));
  const at::Tensor grad = grad_output.to(compute);
  const at::Tensor x = self_or_result.to(compute);
  at::Tensor negative = is_result ? grad * negiptcoef * (x + negcoef)
                                  : grad * negiptcoef * negcoef * at::exp(x * negiptcoef);
  // A NaN input takes the negative branch (NaN), as the forward's NaN would.
  at::Tensor value = at::where(x > 0, grad * poscoef, negative).to(common);
  op_scheme::CheckCanCast(value.scalar_type(), grad_input.scalar_type(), "elu_backward_out");
  OpUtils::resize_out({grad_output, self_or_result}, grad_input, value.sizes());
  return grad_input.copy_(value);
}

at::Tensor elu_backward(const at::Tensor& grad_output, const c10::Scalar& alpha,
                        const c10::Scalar& scale, const c10::Scalar& input_scale, bool is_result,
                        const at::Tensor& self_or_result) {
  // The result has the operands' common type (a half grad with a float self gives float).
  at::Tensor grad_input = native::TensorFactories::empty(
      {0}, grad_output.options().dtype(at::result_type(grad_output, self_or_result)));
  return elu_backward_out(grad_output, alpha, scale, input_scale, is_result, self_or_result,
                          grad_input);
}

// Functional and in-place forms; in place, a floating result must fit self's dtype.
#define MIRA_ACTIVATION_OP(NAME, TYPE, FLOATING)                                                   \
  at::Tensor NAME(const at::Tensor& self) {                                                        \
    CheckActivationInput<mira::ActivationOption::TYPE>(self, #NAME);                                 \
    at::Tensor result = EmptyElementwiseResult(self, FLOATING);                                    \
    return activation_out_nocheck<mira::ActivationOption::TYPE>(self, result);                     \
  }                                                                                                \
  at::Tensor& NAME##_(at::Tensor& self) {                                                          \
    CheckActivationInplace<mira::ActivationOption::TYPE>(self, #NAME);                             \
    op_scheme::CheckCanCast(ElementwiseResultType(self, FLOATING), self.scalar_type(), #NAME "_"); \
    return activation_out_nocheck<mira::ActivationOption::TYPE>(self, self);                       \
  }
// The out form, for the functions that have one: sigmoid's result goes into any dtype it casts
// to, as the framework's floating functions do; the others want self's dtype.
#define MIRA_ACTIVATION_OUT(NAME, TYPE, CASTING)                                 \
  at::Tensor& NAME##_out(const at::Tensor& self, at::Tensor& result) {           \
    if (!CASTING) {                                                              \
      OpUtils::check_and_resize_out({self}, result, self);                       \
      CheckActivationInput<mira::ActivationOption::TYPE>(self, #NAME);             \
      return activation_out_nocheck<mira::ActivationOption::TYPE>(self, result); \
    }                                                                            \
    const c10::ScalarType dtype = ElementwiseResultType(self, true);             \
    OpUtils::check_and_resize_cast_out({self}, result, dtype, self.sizes());     \
    return op_scheme::WriteCasting(result, dtype, [&](at::Tensor& target) {      \
      activation_out_nocheck<mira::ActivationOption::TYPE>(self, target);        \
    });                                                                          \
  }

MIRA_ACTIVATION_OP(relu, kReLU, false)
MIRA_ACTIVATION_OP(selu, kSeLU, false)
MIRA_ACTIVATION_OP(sigmoid, kSigmoid, true)
MIRA_ACTIVATION_OUT(sigmoid, kSigmoid, true)
MIRA_ACTIVATION_OP(hardsigmoid, kHardSigmoid, true)
MIRA_ACTIVATION_OUT(hardsigmoid, kHardSigmoid, false)
MIRA_ACTIVATION_OP(silu, kSiLU, false)
MIRA_ACTIVATION_OUT(silu, kSiLU, false)
MIRA_ACTIVATION_OP(hardswish, kHardSwish, true)
MIRA_ACTIVATION_OUT(hardswish, kHardSwish, false)

#undef MIRA_ACTIVATION_OUT
#undef MIRA_ACTIVATION_OP

at::Tensor gelu(const at::Tensor& self, c10::string_view approximate) {
  CheckGeluInput(self);
  at::Tensor result = native::TensorFactories::empty_like(self);
  return gelu_out_nocheck(self, approximate, result);
}

at::Tensor& gelu_out(const at::Tensor& self, c10::string_view approximate, at::Tensor& result) {
  OpUtils::check_and_resize_out({self}, result, self);
  CheckGeluInput(self);
  return gelu_out_nocheck(self, approximate, result);
}

// The gradient of the form that `approximate` names, in the type the two operands promote to
// (the kernels read both in one type). As the framework's element-wise form, the operands
// broadcast and either may be a CPU 0-dim tensor. Refused in the framework's order: shapes that
// do not broadcast, then an unknown form, then the dtype.
at::Tensor gelu_backward(const at::Tensor& grad, const at::Tensor& self,
                         c10::string_view approximate) {
  const std::vector<int64_t> shape = at::infer_size(grad.sizes(), self.sizes());
  const at::native::GeluType type = at::native::get_gelutype_enum(approximate);
  const c10::ScalarType common = at::result_type(grad, self);
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(common),
                              "\"GeluBackwardKernelImpl\" not implemented for '", common, "'");
  const c10::Device device = OpUtils::IsCpuScalar(grad) ? self.device() : grad.device();
  const auto operand = [&](const at::Tensor& t) {
    at::Tensor on_device = OpUtils::IsCpuScalar(t) ? t.to(device) : t;
    return on_device.to(common).expand(shape).contiguous();
  };
  const at::Tensor grad_common = operand(grad);
  const at::Tensor self_common = operand(self);
  at::Tensor grad_result = native::TensorFactories::empty_like(self_common);
  if (type == at::native::GeluType::Tanh) {
    return gelu_backward_out_nocheck<mira::GeLUTanhBackward>(grad_common, self_common, grad_result);
  }
  return gelu_backward_out_nocheck<mira::GeLUBackward>(grad_common, self_common, grad_result);
}

at::Tensor& hardtanh_out(const at::Tensor& self, const c10::Scalar& min, const c10::Scalar& max,
                         at::Tensor& result) {
  TORCH_CHECK(self.scalar_type() != at::kBool, "Bool inputs not supported for hardtanh");
  const auto limits = hardtanh_limits(self, min, max);
  OpUtils::check_and_resize_out({self}, result, self);
  return op::clamp_out(self, limits.first, limits.second, result);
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
