#include "mira_op/batch_norm_util.h"

#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>

namespace at_mira {
namespace batch_norm {

c10::ScalarType ComputeType(const at::Tensor& input) {
  return input.scalar_type() == c10::kDouble ? c10::kDouble : c10::kFloat;
}

at::Tensor ValueOr(const std::optional<at::Tensor>& given, const at::Tensor& input, Fill fill) {
  // The device keeps statistics and affine parameters in its compute type: double for a double
  // input, float otherwise, whatever the caller's type.
  const c10::ScalarType type = ComputeType(input);
  if (given.has_value() && given->defined()) {
    return given->scalar_type() == type ? *given : given->to(type);
  }
  const int64_t dim_c = input.size(1);
  const c10::TensorOptions options = input.options().dtype(type);
  return fill == Fill::kZeros ? at::zeros({dim_c}, options) : at::ones({dim_c}, options);
}

}  // namespace batch_norm
}  // namespace at_mira
