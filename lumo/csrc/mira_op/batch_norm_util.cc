#include "mira_op/batch_norm_util.h"

#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>

namespace at_mira {
namespace batch_norm {

at::Tensor ValueOr(const std::optional<at::Tensor>& given, const at::Tensor& input, Fill fill) {
  // The device keeps statistics and affine parameters in float, whatever the caller's type.
  if (given.has_value() && given->defined()) {
    return given->scalar_type() == c10::kFloat ? *given : given->to(c10::kFloat);
  }
  const int64_t dim_c = input.size(1);
  const c10::TensorOptions options = input.options().dtype(c10::kFloat);
  return fill == Fill::kZeros ? at::zeros({dim_c}, options) : at::ones({dim_c}, options);
}

}  // namespace batch_norm
}  // namespace at_mira
