// Adaptive two-dimensional average pooling: mira::AdaptiveAvgPool2D, and its gradient
// mira::AdaptiveAvgPool2DBackward; the requested size reaches the kernels only as the output's
// shape.
#include <ATen/core/Tensor.h>
#include <ATen/ops/_adaptive_avg_pool2d.h>
#include <c10/util/Exception.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"
#include "mira_op/adaptive_pool2d.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// Precondition: the caller has checked self and given out its final shape and dtype. Nothing is
// checked again here, and both the functional and the out form end in this step.
at::Tensor& adaptive_avg_pool2d_out_nocheck(const at::Tensor& self, at::Tensor& out) {
  // An empty batch or a requested height or width of 0 leaves nothing to compute, so no kernel is
  // submitted.
  if (out.numel() == 0) return out;
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::AdaptiveAvgPool2D>(inputs[0].option(), inputs[0].buffer(),
                                          outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {self}, out);
}

}  // namespace

// The requested size is used once, to shape the fresh output; from there the kernel learns it from
// outputs[0]. For example, self of (2, 3, 8, 8) with output_size {4, 1} gives an output of (2, 3,
// 4, 1).
at::Tensor _adaptive_avg_pool2d(const at::Tensor& self, at::IntArrayRef output_size) {
  // The -2 counts from the end: it becomes 1 for a 3-D input and 2 for a 4-D one, so exactly
  // height and width must be non-empty.
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pool2d", -2);
  // An int64 input of (0, 3, 4, 4) passes here, while the same dtype with elements is refused.
  if (self.numel() > 0) adaptive_pool2d::CheckDtype(self, "adaptive_avg_pool2d");
  at::Tensor out = native::TensorFactories::empty(adaptive_pool2d::OutputSizes(self, output_size),
                                                  self.options());
  return adaptive_avg_pool2d_out_nocheck(self, out);
}

// Through the dispatcher, so that under autograd the result records the framework's
// _adaptive_avg_pool2d node, as on the CPU.
at::Tensor adaptive_avg_pool2d(const at::Tensor& self, at::IntArrayRef output_size) {
  return at::_adaptive_avg_pool2d(self, output_size);
}

at::Tensor& adaptive_avg_pool2d_out(const at::Tensor& self, at::IntArrayRef output_size,
                                    at::Tensor& out) {
  // Checked before the resize further down, so an out of the wrong dtype is refused with its shape
  // still untouched.
  OpUtils::check_out_dtype(out, self.scalar_type());
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pool2d", -2);
  if (self.numel() > 0) adaptive_pool2d::CheckDtype(self, "adaptive_avg_pool2d");
  OpUtils::check_and_resize_out({self}, out, self.scalar_type(),
                                adaptive_pool2d::OutputSizes(self, output_size));
  // This comes after the resize, so ApartFrom compares self with the memory that out finally has.
  return adaptive_avg_pool2d_out_nocheck(OpUtils::ApartFrom(self, {out}), out);
}

// The gradient has self's shape and dtype, but self's values are never read: only grad_output goes
// to the kernel, which takes the input size from the shape of the result.
at::Tensor _adaptive_avg_pool2d_backward(const at::Tensor& grad_output, const at::Tensor& self) {
  op_scheme::CheckSameDevice(self, grad_output, "_adaptive_avg_pool2d_backward");
  TORCH_CHECK(self.dim() == 3 || self.dim() == 4,
              "adaptive_avg_pool2d_backward(): Expected 3D or 4D tensor, but got ", self.sizes());
  TORCH_CHECK(grad_output.dim() == self.dim(), "Expected dimensions ", self.dim(),
              " for `grad_output` but got dimensions ", grad_output.dim());
  // Starting at 1 lets the first dimension be empty: grad_output of (0, 3, 2, 2) passes and (2, 0,
  // 2, 2) is refused.
  for (int64_t i = 1; i < grad_output.dim(); ++i) {
    TORCH_CHECK(grad_output.size(i) > 0,
                "adaptive_avg_pool2d_backward(): Expected grad_output to have non-zero size for "
                "non-batch dimensions, but grad_output has sizes ",
                grad_output.sizes(), " with dimension ", i, " being empty");
  }
  // The kernel reads one gradient plane per input plane.
  TORCH_CHECK(grad_output.sizes().slice(0, self.dim() - 2) == self.sizes().slice(0, self.dim() - 2),
              "adaptive_avg_pool2d_backward(): grad_output of sizes ", grad_output.sizes(),
              " does not match the planes of self of sizes ", self.sizes());
  TORCH_CHECK(grad_output.scalar_type() == self.scalar_type(), "expected dtype ",
              self.scalar_type(), " for `grad_output` but got dtype ", grad_output.scalar_type());
  RefuseDtypeUnless(c10::isFloatingType(self.scalar_type()), "adaptive_avg_pool2d_backward",
                    self.scalar_type());
  at::Tensor grad_input = native::TensorFactories::empty_like(self, self.sizes());
  // The checks above still run for an empty self; only the kernel is skipped.
  if (grad_input.numel() == 0) return grad_input;
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::AdaptiveAvgPool2DBackward>(inputs[0].option(), inputs[0].buffer(),
                                                  outputs[0].option(), outputs[0].buffer());
  };
  return op_scheme::Execute(body, {grad_output}, grad_input);
}

}  // namespace op
}  // namespace at_mira
