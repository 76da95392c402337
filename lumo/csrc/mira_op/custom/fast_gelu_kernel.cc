// The custom library's tanh form of GELU, composed of the device's element-wise operators, and its
// gradient.
#include <ATen/core/Tensor.h>
#include <ATen/ops/add.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/sigmoid.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

// 0.5 x (1 + tanh(u)), u = sqrt(2 / pi) (x + 0.044715 x^3), as the equal x sigmoid(2u): 1 + tanh(u)
// cancels where u is far below 0 (near x = -5 float keeps hardly a digit of it), 1 / (1 + exp(-2u)) does
// not. Half is computed in float and rounded once.
at::Tensor fast_gelu(const at::Tensor& self) {
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"fast_gelu\" not implemented for '", self.scalar_type(), "'");
  const at::Tensor x = self.scalar_type() == at::kHalf ? self.to(at::kFloat) : self;
  const at::Tensor cube = at::mul(at::mul(x, x), x);
  const at::Tensor two_u = at::mul(at::add(x, cube, 0.044715), 2 * 0.79788456080286535588);
  return at::mul(x, at::sigmoid(two_u)).to(self.scalar_type());
}

// The gradient of the tanh form of GELU, which gelu_backward computes without cancellation;
// handing the incoming gradient back unchanged would train with a wrong gradient.
at::Tensor fast_gelu_backward(const at::Tensor& grad, const at::Tensor& self) {
  TORCH_CHECK(grad.sizes().equals(self.sizes()),
              "fast_gelu_backward grad and self sizes differ: ", grad.sizes(), " vs ",
              self.sizes());
  return op::gelu_backward(grad, self, "tanh");
}

}  // namespace op
}  // namespace at_mira
