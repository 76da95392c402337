#include "mira_op/batch_norm_util.h"

#include <ATen/ops/ones.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>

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
    // With a matching dtype the result shares the caller's storage; otherwise it is a converted
    // copy, and writes to it do not reach the caller's tensor.
    return given->scalar_type() == type ? *given : given->to(type);
  }
  const int64_t dim_c = input.size(1);
  const c10::TensorOptions options = input.options().dtype(type);
  return fill == Fill::kZeros ? at::zeros({dim_c}, options) : at::ones({dim_c}, options);
}

void CheckParameterTypes(const at::Tensor& input, std::initializer_list<at::Tensor> params) {
  const c10::ScalarType type = input.scalar_type();
  c10::ScalarType first = c10::ScalarType::Undefined;
  for (const at::Tensor& p : params) {
    if (p.defined()) {
      first = p.scalar_type();
      break;
    }
  }
  // The first defined parameter picks the rule for all of them. With a half input, a half first
  // parameter requires every other to be half, while a float one requires all float. With none
  // defined, the loop finds nothing to refuse.
  if (first == c10::ScalarType::Undefined || first == type) {
    for (const at::Tensor& p : params) {
      TORCH_CHECK(!p.defined() || p.scalar_type() == type, "expected scalar type ", type,
                  " but found ", p.scalar_type());
    }
    return;
  }
  // A double input with a float first parameter stops here, since only float and reduced-precision
  // inputs may differ from their parameters.
  TORCH_CHECK(type == c10::kFloat || c10::isReducedFloatingType(type),
              "mixed dtype: all inputs must share same datatype.");
  for (const at::Tensor& p : params) {
    TORCH_CHECK(!p.defined() || p.scalar_type() == c10::kFloat,
                "mixed dtype: expect parameter to have scalar type of Float");
  }
}

}  // namespace batch_norm
}  // namespace at_mira
