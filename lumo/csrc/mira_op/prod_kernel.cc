// prod: the kProd reduction; integral and Bool inputs multiply into Long unless a dtype is given.
#include <ATen/Functions.h>
#include <ATen/core/Tensor.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// A double product whose lanes overflow to inf and underflow to 0 gives inf * 0 = NaN where the
// whole product is an infinity: factors with an infinity and neither a zero nor a NaN multiply to
// +-inf (the sign of the product of signs) whatever the order. Applied where the result is NaN,
// queued like the product itself (no wait for its values).
void mend_infinite_products(const at::Tensor& x, const std::vector<int32_t>& axes,
                            at::Tensor& result) {
  if (result.numel() == 0 || x.numel() == 0) return;
  const std::vector<int64_t> dims(axes.begin(), axes.end());
  const at::Tensor magnitude = at::abs(x);
  const at::Tensor infinite =
      at::logical_and(at::eq(at::amax(magnitude, dims, false), INFINITY),
                      at::gt(at::amin(magnitude, dims, false), 0))
          .view(result.sizes());
  at::Tensor sign = reduce::EmptyResult(x, result.sizes(), at::kDouble);
  reduce::ReduceOutNocheck(mira::ReduceOption::kProd, at::where(at::lt(x, 0), -1.0, 1.0), axes,
                           1, sign);
  result.copy_(at::where(at::eq(result, result), result,
                         at::where(infinite, at::mul(sign, INFINITY), result)));
}

// A half product rounds to half after every step in each vector lane, so lanes that overflow and
// underflow meet as inf * 0 = NaN where the product taken in order ends at 0 or inf. Without a NaN
// or an inf times a zero among the factors, such a NaN takes the product of the same factors
// accumulated wide (double where the device has it) and rounded to half once. Queued like the
// product itself.
void mend_half_lane_products(const at::Tensor& x, const std::vector<int32_t>& axes,
                             at::Tensor& result) {
  if (result.numel() == 0 || x.numel() == 0) return;
  at::Tensor wide = reduce::EmptyResult(x, result.sizes(), at::kFloat);
  reduce::ReduceOutNocheck(mira::ReduceOption::kProd, x.to(at::kFloat), axes, 1, wide);
  result.copy_(at::where(at::eq(result, result), result, wide.to(at::kHalf)));
}

at::Tensor& prod_out_nocheck(const at::Tensor& self, const std::vector<int32_t>& axes,
                             at::Tensor& result) {
  // Into Bool the framework multiplies in Bool: all non-zero, which an integral product wrapped
  // to 0 (2^64 divides it) would lose.
  if (result.scalar_type() == at::kBool) {
    return reduce::ReduceOutNocheck(mira::ReduceOption::kAnd, self, axes, 1, result);
  }
  const at::Tensor x = reduce::CastForReduction(self, result.scalar_type());
  reduce::ReduceOutNocheck(mira::ReduceOption::kProd, x, axes, 1, result);
  if (result.scalar_type() == at::kDouble) mend_infinite_products(x, axes, result);
  if (result.scalar_type() == at::kHalf) mend_half_lane_products(x, axes, result);
  return result;
}

}  // namespace

at::Tensor prod(const at::Tensor& self, std::optional<at::ScalarType> dtype) {
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, at::IntArrayRef{}, false),
                          dtype.value_or(reduce::IntegralToLong(self.scalar_type())));
  return prod_out_nocheck(self, {}, result);
}

at::Tensor prod(const at::Tensor& self, int64_t dim, bool keepdim,
                std::optional<at::ScalarType> dtype) {
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim),
                          dtype.value_or(reduce::IntegralToLong(self.scalar_type())));
  return prod_out_nocheck(self, OpUtils::get_reduce_axes(at::IntArrayRef(dim), self.dim()), result);
}

at::Tensor& prod_out(const at::Tensor& self, int64_t dim, bool keepdim,
                     std::optional<at::ScalarType> dtype, at::Tensor& out) {
  const c10::DimVector out_sizes = OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim);
  // Without a dtype the product is taken in out's own dtype, the input converted first.
  if (dtype.has_value()) OpUtils::check_out_dtype(out, *dtype);
  OpUtils::check_and_resize_out({self}, out, out, out_sizes);
  return prod_out_nocheck(self, OpUtils::get_reduce_axes(at::IntArrayRef(dim), self.dim()), out);
}

}  // namespace op
}  // namespace at_mira
