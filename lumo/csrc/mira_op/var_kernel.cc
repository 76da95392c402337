// var: the kVar reduction of a floating input with a correction (1 when absent, possibly
// fractional), in the input's dtype.
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <optional>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

double correction_value(const at::Tensor& self, const std::optional<at::Scalar>& correction) {
  TORCH_CHECK(c10::isFloatingType(self.scalar_type()) || c10::isComplexType(self.scalar_type()),
              "std and var only support floating point and complex dtypes");
  return correction.has_value() ? correction->toDouble() : 1.0;
}

at::Tensor& var_out_nocheck(const at::Tensor& self, at::OptionalIntArrayRef dim, double correction,
                            at::Tensor& result) {
  return reduce::ReduceOutNocheck(mira::ReduceOption::kVar, self,
                                  OpUtils::get_reduce_axes(dim, self.dim()), correction, result);
}

}  // namespace

at::Tensor var(const at::Tensor& self, at::OptionalIntArrayRef dim,
               const std::optional<at::Scalar>& correction, bool keepdim) {
  const double correction_val = correction_value(self, correction);
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, dim, keepdim), self.scalar_type());
  return var_out_nocheck(self, dim, correction_val, result);
}

at::Tensor& var_out(const at::Tensor& self, at::OptionalIntArrayRef dim,
                    const std::optional<at::Scalar>& correction, bool keepdim, at::Tensor& out) {
  const double correction_val = correction_value(self, correction);
  OpUtils::check_and_resize_cast_out({self}, out, self.scalar_type(),
                                     OpInfer::size_reduction(self, dim, keepdim));
  // The framework's path for a single output of a non-empty input, taken once the half or
  // bfloat16 input computes in out's wider dtype, has no reduced-float form and refuses it.
  TORCH_CHECK(!(c10::isReducedFloatingType(self.scalar_type()) &&
                c10::isFloatingType(out.scalar_type()) && out.scalar_type() != self.scalar_type() &&
                self.numel() > 0 && out.numel() <= 1),
              "std_var_all: Unsupported dtype ", self.scalar_type());
  // The framework computes in out's dtype: a half input into a float out is converted to float
  // first, not rounded to half at the end. A single output of a float or double input is computed
  // in the input's dtype and converted once (a double variance past float's range is inf in a
  // float out, where the double input converted first would hold an infinity and give NaN).
  const bool single_in_own_dtype = self.numel() > 0 && out.numel() <= 1 &&
                                   (self.scalar_type() == at::kFloat ||
                                    self.scalar_type() == at::kDouble);
  const c10::ScalarType type =
      c10::isFloatingType(out.scalar_type()) && !single_in_own_dtype ? out.scalar_type()
                                                                     : self.scalar_type();
  if (single_in_own_dtype && out.scalar_type() != type) {
    // That value fills out as a number: a finite value past out's range is refused, as the
    // framework refuses it. The value is read back only on this path.
    at::Tensor value = reduce::EmptyResult(self, out.sizes(), type);
    var_out_nocheck(self, dim, correction_val, value);
    return op::fill_(out, value.cpu().item());
  }
  const at::Tensor input = reduce::CastForReduction(self, type);
  return op_scheme::WriteCasting(out, type, [&](at::Tensor& target) {
    var_out_nocheck(input, dim, correction_val, target);
  });
}

}  // namespace op
}  // namespace at_mira
