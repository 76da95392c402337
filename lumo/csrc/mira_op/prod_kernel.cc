// prod: the kProd reduction; integral and Bool inputs multiply into Long unless a dtype is given.
#include <ATen/Functions.h>
#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"
#include "mira_op/reduce_kernel.h"

namespace at_mira {
namespace op {
namespace {

// The framework multiplies a dimension that is innermost in memory in vector lanes (a long row
// exactly on the device) and any other dimension in order, one output at a time (a column on the
// device): a strided input's reduced dimension moves last or first so that its contiguous copy
// keeps that choice. The kept dimensions keep their order. Sets *axis to the reduced one.
at::Tensor lay_out_like_memory(const at::Tensor& x, int32_t* axis) {
  const int64_t dim = *axis;
  if (x.dim() < 2 || x.is_contiguous() || x.size(dim) < 2) return x;
  bool innermost = true;
  for (int64_t d = 0; d < x.dim(); ++d) {
    if (d != dim && x.size(d) > 1 && x.stride(d) <= x.stride(dim)) innermost = false;
  }
  *axis = innermost ? static_cast<int32_t>(x.dim() - 1) : 0;
  return x.movedim(dim, *axis);
}

// The framework multiplies a whole strided tensor in memory order: its dimensions by stride.
at::Tensor in_memory_order(const at::Tensor& x) {
  if (x.dim() < 2 || x.is_contiguous()) return x;
  std::vector<int64_t> order(x.dim());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return x.stride(a) > x.stride(b); });
  return x.permute(order);
}

at::Tensor& prod_out_nocheck(const at::Tensor& self, const std::vector<int32_t>& axes,
                             at::Tensor& result) {
  // Into Bool the framework multiplies in Bool: all non-zero, which an integral product wrapped
  // to 0 (2^64 divides it) would lose.
  if (result.scalar_type() == at::kBool) {
    return reduce::ReduceOutNocheck(mira::ReduceOption::kAnd, self, axes, 1, result);
  }
  const at::Tensor x = reduce::CastForReduction(self, result.scalar_type());
  // Double and half products follow the framework's order where their partials saturate.
  if (axes.size() == 1 &&
      (result.scalar_type() == at::kDouble || result.scalar_type() == at::kHalf)) {
    int32_t axis = axes[0];
    const at::Tensor laid = lay_out_like_memory(x, &axis);
    return reduce::ReduceOutNocheck(mira::ReduceOption::kProd, laid, {axis}, 1, result);
  }
  if (axes.empty() && (result.scalar_type() == at::kDouble || result.scalar_type() == at::kHalf)) {
    return reduce::ReduceOutNocheck(mira::ReduceOption::kProd, in_memory_order(x), axes, 1,
                                    result);
  }
  return reduce::ReduceOutNocheck(mira::ReduceOption::kProd, x, axes, 1, result);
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
