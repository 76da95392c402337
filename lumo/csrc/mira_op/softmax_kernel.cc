// Softmax and log-softmax along one dimension: mira::Softmax and mira::LogSoftmax. The two
// families share their body and out form but not their checks: the log-softmax functional forms
// run the body without any.
#include <ATen/WrapDimUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/normalization.h"
#include "mira/kernel/nn/nn.h"
#include "mira/kernel/train/normalization_backward.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// `Op` is mira::Softmax or mira::LogSoftmax, `Option` its record. A dimension out of range is
// the framework's IndexError.
template <typename Op, typename Option>
at::Tensor& axis_out_nocheck(const at::Tensor& self, int64_t dim, at::Tensor& result) {
  const int32_t axis = static_cast<int32_t>(at::maybe_wrap_dim(dim, self.dim()));
  MiraExecutor::SubmitFunc body = [axis](const mira::Queue& queue,
                                         const std::vector<MiraExecutorParam>& inputs,
                                         std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<Op>(Option(axis), inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                     outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, result);
}

at::Tensor& softmax_out_nocheck(const at::Tensor& self, int64_t dim, at::Tensor& result) {
  return axis_out_nocheck<mira::Softmax, mira::SoftmaxOption>(self, dim, result);
}

at::Tensor& log_softmax_out_nocheck(const at::Tensor& self, int64_t dim, at::Tensor& result) {
  return axis_out_nocheck<mira::LogSoftmax, mira::LogSoftmaxOption>(self, dim, result);
}

// The framework has no integral softmax kernels and says so with NotImplementedError; over no
// elements it runs none, so any dtype passes there. A dimension out of range is refused first.
void check_floating_output(const at::Tensor& self, int64_t dim, c10::ScalarType type) {
  (void)at::maybe_wrap_dim(dim, self.dim());
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(type) || self.numel() == 0,
                              "Softmax only support floating point output dtype, got ", type);
}

using Body = at::Tensor& (*)(const at::Tensor&, int64_t, at::Tensor&);

// The framework's CPU kernels have no half-to-float form; a caller wanting float converts first.
// A dimension out of range is refused before it.
void check_no_half_to_float(const at::Tensor& self, int64_t dim, bool half_to_float) {
  (void)at::maybe_wrap_dim(dim, self.dim());
  TORCH_CHECK(!half_to_float, "softmax with half to float conversion is not supported");
}

// The out form of both families. A half-to-float call asks for a float out, which is checked
// before the conversion is refused.
at::Tensor& axis_out(Body body, const at::Tensor& self, int64_t dim, bool half_to_float,
                     at::Tensor& result) {
  (void)at::maybe_wrap_dim(dim, self.dim());
  OpUtils::check_out_dtype(result, half_to_float ? c10::kFloat : self.scalar_type());
  check_no_half_to_float(self, dim, half_to_float);
  const c10::ScalarType dst_type = self.scalar_type();
  check_floating_output(self, dim, dst_type);
  OpUtils::check_and_resize_out({self}, result, dst_type, self.sizes());
  return op_scheme::WriteThroughContiguous(
      result, [&](at::Tensor& contiguous) { body(self, dim, contiguous); });
}

at::Tensor empty_with_dtype(const at::Tensor& self, c10::ScalarType type) {
  return native::TensorFactories::empty_like(self, self.options().dtype(type));
}

// The gradient's dtype, as the framework gives it: the gradient's own whatever `input_dtype` says,
// except half for a float gradient of a half input (the gradient of a half-to-float forward).
c10::ScalarType backward_dtype(const at::Tensor& grad, c10::ScalarType input_dtype) {
  if (grad.scalar_type() == c10::kFloat && input_dtype == c10::kHalf) return c10::kHalf;
  return grad.scalar_type();
}

// The gradient of either family from the forward output: mira::SoftmaxBackward or
// mira::LogSoftmaxBackward, in the gradient's dtype.
template <typename Op, typename Option>
at::Tensor& axis_backward_out(const at::Tensor& grad, const at::Tensor& output, int64_t dim,
                              c10::ScalarType input_dtype, at::Tensor& grad_input) {
  TORCH_CHECK(grad.sizes().equals(output.sizes()),
              "grad_output and output must have the same sizes, got ", grad.sizes(), " and ",
              output.sizes());
  const int64_t axis = at::maybe_wrap_dim(dim, grad.dim());
  const c10::ScalarType dtype = backward_dtype(grad, input_dtype);
  OpUtils::check_out_dtype(grad_input, dtype);
  // The framework's kernel reads every tensor in the gradient's dtype, and runs only over some
  // elements: a half result of a float gradient, or an output of another dtype, is refused there.
  if (grad.numel() != 0) {
    check_floating_output(grad, axis, grad.scalar_type());
    TORCH_CHECK(dtype == grad.scalar_type(), "expected scalar type ", grad.scalar_type(),
                " but found ", dtype);
    TORCH_CHECK(output.scalar_type() == grad.scalar_type(), "expected scalar type ",
                grad.scalar_type(), " but found ", output.scalar_type());
  }
  OpUtils::resize_out({grad, output}, grad_input, grad.sizes());
  if (grad.numel() == 0) return grad_input;
  Option option;
  option.axis_ = static_cast<int32_t>(axis);
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<Op>(option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                     inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::WriteThroughContiguous(grad_input, [&](at::Tensor& contiguous) {
    op_scheme::Execute(body, {grad, output}, contiguous);
  });
}

}  // namespace

at::Tensor& _softmax_out(const at::Tensor& self, int64_t dim, bool half_to_float, at::Tensor& out) {
  return axis_out(softmax_out_nocheck, self, dim, half_to_float, out);
}

at::Tensor _softmax(const at::Tensor& self, int64_t dim, bool half_to_float) {
  check_no_half_to_float(self, dim, half_to_float);
  at::Tensor result = native::TensorFactories::empty_like(self);
  return _softmax_out(self, dim, half_to_float, result);
}

at::Tensor softmax(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  if (dtype.has_value()) check_floating_output(self, dim, *dtype);
  at::Tensor result = empty_with_dtype(self, dtype.value_or(self.scalar_type()));
  // The installed framework has no named tensors, so there are no names to carry over.
  return _softmax_out(self, dim, false, result);
}

at::Tensor& _log_softmax_out(const at::Tensor& self, int64_t dim, bool half_to_float,
                             at::Tensor& out) {
  return axis_out(log_softmax_out_nocheck, self, dim, half_to_float, out);
}

at::Tensor _log_softmax(const at::Tensor& self, int64_t dim, bool half_to_float) {
  check_no_half_to_float(self, dim, half_to_float);
  check_floating_output(self, dim, self.scalar_type());
  at::Tensor result = native::TensorFactories::empty_like(self);
  return log_softmax_out_nocheck(self, dim, result);
}

at::Tensor log_softmax(const at::Tensor& self, int64_t dim, std::optional<at::ScalarType> dtype) {
  check_floating_output(self, dim, dtype.value_or(self.scalar_type()));
  at::Tensor result = empty_with_dtype(self, dtype.value_or(self.scalar_type()));
  return log_softmax_out_nocheck(self, dim, result);
}

at::Tensor& _softmax_backward_data_out(const at::Tensor& grad_output, const at::Tensor& output,
                                       int64_t dim, at::ScalarType input_dtype,
                                       at::Tensor& grad_input) {
  return axis_backward_out<mira::SoftmaxBackward, mira::SoftmaxBackwardOption>(
      grad_output, output, dim, input_dtype, grad_input);
}

at::Tensor _softmax_backward_data(const at::Tensor& grad_output, const at::Tensor& output,
                                  int64_t dim, at::ScalarType input_dtype) {
  at::Tensor grad_input = empty_with_dtype(grad_output, backward_dtype(grad_output, input_dtype));
  return _softmax_backward_data_out(grad_output, output, dim, input_dtype, grad_input);
}

at::Tensor& _log_softmax_backward_data_out(const at::Tensor& grad_output, const at::Tensor& output,
                                           int64_t dim, at::ScalarType input_dtype,
                                           at::Tensor& out) {
  return axis_backward_out<mira::LogSoftmaxBackward, mira::LogSoftmaxBackwardOption>(
      grad_output, output, dim, input_dtype, out);
}

at::Tensor _log_softmax_backward_data(const at::Tensor& grad_output, const at::Tensor& output,
                                      int64_t dim, at::ScalarType input_dtype) {
  at::Tensor grad_input = empty_with_dtype(grad_output, backward_dtype(grad_output, input_dtype));
  return _log_softmax_backward_data_out(grad_output, output, dim, input_dtype, grad_input);
}

}  // namespace op
}  // namespace at_mira
