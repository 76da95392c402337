// min along one dimension: the values and the positions of the minima.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

#include "aten/mira_op_functions.h"
#include "mira_op/reduce_with_indices.h"

namespace at_mira {
namespace op {

std::tuple<at::Tensor, at::Tensor> min(const at::Tensor& self, int64_t dim, bool keepdim) {
  return reduce_with_indices::Functional(mira::ReduceWithIndicesOption::kMin, self, dim, keepdim);
}

std::tuple<at::Tensor&, at::Tensor&> min_out(const at::Tensor& self, int64_t dim, bool keepdim,
                                             at::Tensor& min, at::Tensor& min_indices) {
  return reduce_with_indices::Out(mira::ReduceWithIndicesOption::kMin, self, dim, keepdim, min,
                                  min_indices);
}

}  // namespace op
}  // namespace at_mira
