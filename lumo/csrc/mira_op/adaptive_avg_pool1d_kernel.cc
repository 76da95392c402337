// One-dimensional adaptive average pooling: the two-dimensional form over a height of one.
#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

// Views and pooling go through the dispatcher: under autograd the result carries the same
// history as on the CPU (squeeze over the 2-D pooling over unsqueeze).
at::Tensor adaptive_avg_pool1d(const at::Tensor& self, at::IntArrayRef output_size) {
  at::checkDimRange("adaptive_avg_pool1d", at::TensorGeometryArg(at::TensorArg(self, "self", 1)), 2,
                    4);
  TORCH_CHECK(output_size.size() == 1, "adaptive_avg_pool1d", "() argument '", "output_size",
              "' should contain one int (got ", output_size.size(), ")");
  return adaptive_avg_pool2d(self.unsqueeze(-2), {1, output_size[0]}).squeeze(-2);
}

}  // namespace op
}  // namespace at_mira
