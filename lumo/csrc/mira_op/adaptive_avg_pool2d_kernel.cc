// Adaptive two-dimensional average pooling: mira::AdaptiveAvgPool2D; the requested size reaches
// the kernel only as the output's shape.
#include <ATen/core/Tensor.h>

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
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
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pooling2d");
  at::Tensor out = native::TensorFactories::empty(adaptive_pool2d::OutputSizes(self, output_size),
                                                  self.options());
  return adaptive_avg_pool2d_out_nocheck(self, out);
}

at::Tensor adaptive_avg_pool2d(const at::Tensor& self, at::IntArrayRef output_size) {
  return _adaptive_avg_pool2d(self, output_size);
}

at::Tensor& adaptive_avg_pool2d_out(const at::Tensor& self, at::IntArrayRef output_size,
                                    at::Tensor& out) {
  adaptive_pool2d::CheckInput(self, "adaptive_avg_pooling2d");
  OpUtils::check_and_resize_out({self}, out, self.scalar_type(),
                                adaptive_pool2d::OutputSizes(self, output_size));
  return adaptive_avg_pool2d_out_nocheck(self, out);
}

}  // namespace op
}  // namespace at_mira
