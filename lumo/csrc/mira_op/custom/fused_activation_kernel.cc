// The custom library's fused activations.
#include <ATen/core/Tensor.h>

#include "aten/mira_op_functions.h"

namespace at_mira {
namespace op {

// A stub of the custom library: it computes nothing and returns an undefined tensor.
at::Tensor silu_and_mul(const at::Tensor& /*self*/) { return at::Tensor(); }

}  // namespace op
}  // namespace at_mira
