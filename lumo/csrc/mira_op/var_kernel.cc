// var: the kVar reduction with an integer correction (1 when absent), in the input's dtype.
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

int32_t correction_value(const std::optional<at::Scalar>& correction) {
  return correction.has_value() ? correction->toInt() : 1;
}

at::Tensor& var_out_nocheck(const at::Tensor& self, at::OptionalIntArrayRef dim, int32_t correction,
                            at::Tensor& result) {
  return reduce::ReduceOutNocheck(mira::ReduceOption::kVar, self,
                                  OpUtils::get_reduce_axes(dim, self.dim()), correction, result);
}

}  // namespace

at::Tensor var(const at::Tensor& self, at::OptionalIntArrayRef dim,
               const std::optional<at::Scalar>& correction, bool keepdim) {
  const int32_t correction_val = correction_value(correction);
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, dim, keepdim), self.scalar_type());
  return var_out_nocheck(self, dim, correction_val, result);
}

at::Tensor& var_out(const at::Tensor& self, at::OptionalIntArrayRef dim,
                    const std::optional<at::Scalar>& correction, bool keepdim, at::Tensor& out) {
  const int32_t correction_val = correction_value(correction);
  OpUtils::check_and_resize_out({self}, out, out, OpInfer::size_reduction(self, dim, keepdim));
  return var_out_nocheck(self, dim, correction_val, out);
}

}  // namespace op
}  // namespace at_mira
