// max along one dimension: the values and the positions of the maxima.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

#include "aten/mira_op_functions.h"
#include "mira_op/reduce_with_indices.h"

namespace at_mira {
namespace op {

std::tuple<at::Tensor, at::Tensor> max(const at::Tensor& self, int64_t dim, bool keepdim) {
  return reduce_with_indices::Functional(mira::ReduceWithIndicesOption::kMax, self, dim, keepdim);
}

std::tuple<at::Tensor&, at::Tensor&> max_out(const at::Tensor& self, int64_t dim, bool keepdim,
                                             at::Tensor& max, at::Tensor& max_indices) {
  return reduce_with_indices::Out(mira::ReduceWithIndicesOption::kMax, self, dim, keepdim, max,
                                  max_indices);
}

}  // namespace op
}  // namespace at_mira
