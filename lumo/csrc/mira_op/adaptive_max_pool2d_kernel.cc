// Adaptive two-dimensional max pooling with the int64 position of each maximum in its input
// plane: mira::AdaptiveMaxPool2D ("AdaptiveMaxPool2DWithIndices").
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira_op/adaptive_pool2d.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The shape checks; the input's dtype is checked after the outputs', as the framework does.
void adaptive_max_pool2d_check_shapes(const at::Tensor& self, at::IntArrayRef output_size) {
  // Starting at 1 allows only the first dimension to be empty: (0, 3, 8, 8) passes and (2, 0, 8,
  // 8) is refused.
  adaptive_pool2d::CheckInput(self, "adaptive_max_pool2d", 1);
  // OutputSizes reads entries 0 and 1 without a check of its own, so this must run before it.
  TORCH_CHECK(output_size.size() == 2,
              "adaptive_max_pool2d: internal error: output_size.size() must be 2");
}

// Expects out and indices to have the same shape already, which is why testing out alone for
// emptiness covers both.
void adaptive_max_pool2d_out_nocheck(const at::Tensor& self, at::Tensor& out, at::Tensor& indices) {
  if (out.numel() == 0) return;
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::AdaptiveMaxPool2D>(inputs[0].option(), inputs[0].buffer(),
                                          outputs[0].option(), outputs[0].buffer(),
                                          outputs[1].option(), outputs[1].buffer());
  };
  MiraExecutor executor(body, false, false);
  // The order matters: the body takes outputs[0] as the maxima and outputs[1] as their positions.
  executor.AddInputs(self).AddOutputs(out, indices);
  executor.Submit();
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> adaptive_max_pool2d(const at::Tensor& self,
                                                       at::IntArrayRef output_size) {
  adaptive_max_pool2d_check_shapes(self, output_size);
  // Unlike average pooling, the dtype is checked even when self has no elements, so an empty int64
  // batch is refused.
  adaptive_pool2d::CheckDtype(self, "adaptive_max_pool2d");
  const std::vector<int64_t> sizes = adaptive_pool2d::OutputSizes(self, output_size);
  at::Tensor values = native::TensorFactories::empty(sizes, self.options());
  // Only the dtype differs from the values tensor; device and the other options still come from
  // self.
  at::Tensor indices = native::TensorFactories::empty(sizes, self.options().dtype(c10::kLong));
  adaptive_max_pool2d_out_nocheck(self, values, indices);
  return {values, indices};
}

std::tuple<at::Tensor&, at::Tensor&> adaptive_max_pool2d_out(const at::Tensor& self,
                                                             at::IntArrayRef output_size,
                                                             at::Tensor& out, at::Tensor& indices) {
  adaptive_max_pool2d_check_shapes(self, output_size);
  // The sizes are copied into a vector before either output is resized, so both outputs get the
  // same shape whatever the first resize changes.
  const std::vector<int64_t> sizes = adaptive_pool2d::OutputSizes(self, output_size);
  // Each output is checked and resized in turn: a wrong indices dtype leaves out resized.
  OpUtils::check_out_dtype(out, self.scalar_type());
  OpUtils::check_and_resize_out({self}, out, self.scalar_type(), sizes);
  OpUtils::check_out_dtype(indices, c10::kLong);
  OpUtils::check_and_resize_out({self}, indices, c10::kLong, sizes);
  // By now both outputs have been resized, so an integral self is refused only after their shapes
  // have changed.
  adaptive_pool2d::CheckDtype(self, "adaptive_max_pool2d");
  // Both outputs are named because the kernel writes both while it reads self.
  adaptive_max_pool2d_out_nocheck(OpUtils::ApartFrom(self, {out, indices}), out, indices);
  return {out, indices};
}

}  // namespace op
}  // namespace at_mira
