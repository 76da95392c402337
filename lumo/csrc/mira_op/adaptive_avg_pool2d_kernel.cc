// Adaptive two-dimensional average pooling: mira::AdaptiveAvgPool2D; the requested size reaches
// the kernel only as the output's shape.
#include <ATen/core/Tensor.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira/kernel/train/pooling_backward.h"
#include "mira_op/adaptive_pool2d.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

at::Tensor& adaptive_avg_pool2d_out_nocheck(const at::Tensor& self, at::Tensor& out) {
  if (out.numel() == 0) return out;
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::AdaptiveAvgPool2D>(inputs[0].option(), inputs[0].buffer(),
                                          outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  return op_scheme::Execute(body, {self}, out);
}

}  // namespace

at::Tensor _adaptive_avg_pool2d(const at::Tensor& self, at::IntArrayRef output_size) {
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pool2d", -2);
  at::Tensor out = native::TensorFactories::empty(adaptive_pool2d::OutputSizes(self, output_size),
                                                  self.options());
  return adaptive_avg_pool2d_out_nocheck(self, out);
}

at::Tensor adaptive_avg_pool2d(const at::Tensor& self, at::IntArrayRef output_size) {
  return _adaptive_avg_pool2d(self, output_size);
}

at::Tensor& adaptive_avg_pool2d_out(const at::Tensor& self, at::IntArrayRef output_size,
                                    at::Tensor& out) {
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pool2d", -2);
  OpUtils::check_and_resize_out({self}, out, self.scalar_type(),
                                adaptive_pool2d::OutputSizes(self, output_size));
  return adaptive_avg_pool2d_out_nocheck(self, out);
}

at::Tensor _adaptive_avg_pool2d_backward(const at::Tensor& grad_output, const at::Tensor& self) {
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pool2d_backward", -2);
  TORCH_CHECK(grad_output.dim() == self.dim(),
              "adaptive_avg_pool2d_backward(): Expected grad_output of ", self.dim(), " dimensions, but got ", grad_output.sizes());
  TORCH_CHECK(grad_output.scalar_type() == self.scalar_type(), "expected dtype ",
              self.scalar_type(), " for `grad_output` but got dtype ", grad_output.scalar_type());
  at::Tensor grad_input = native::TensorFactories::empty(self.sizes(), self.options());
  if (grad_input.numel() == 0) return grad_input;
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::AdaptiveAvgPool2DBackward>(inputs[0].option(), inputs[0].buffer(),
                                                  outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  return op_scheme::Execute(body, {grad_output}, grad_input);
}

}  // namespace op
}  // namespace at_mira
