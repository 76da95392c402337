// The custom library's fused activations.
#include <ATen/core/Tensor.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/silu.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

// The gated activation of a last dimension of 2d elements: silu(x[..., :d]) * x[..., d:], the
// result with d elements in that dimension. (An undefined result, which a caller takes for None,
// would report success without computing anything.)
at::Tensor silu_and_mul(const at::Tensor& self) {
  TORCH_CHECK(self.dim() >= 1, "silu_and_mul: expected a tensor with at least one dimension");
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isFloatingType(self.scalar_type()),
                              "\"silu_and_mul\" not implemented for '", self.scalar_type(), "'");
  const int64_t width = self.size(-1);
  TORCH_CHECK(width % 2 == 0, "silu_and_mul: the last dimension must be even, got ", width);
  const int64_t half = width / 2;
  // Half is computed in float and rounded once: silu rounded to half before the product would
  // be off by several of half's ulps.
  const at::Tensor x = self.scalar_type() == at::kHalf ? self.to(at::kFloat) : self;
  return at::mul(at::silu(x.narrow(-1, 0, half)), x.narrow(-1, half, half))
      .to(self.scalar_type());
}

}  // namespace op
}  // namespace at_mira
