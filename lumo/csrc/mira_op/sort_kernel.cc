// sort along one dimension: the bitonic mira::BitonicSort, which works on power-of-two extents
// through two temporaries besides the final values and indices.
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/core/WrapDimMinimal.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/reduction.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// `sizes` with the extent along `dim` raised to the smallest power of two that is at least 2.
// A 0-dim input reaches libmira as [1].
std::vector<int64_t> compute_temp_sizes(c10::IntArrayRef sizes, int64_t dim) {
  std::vector<int64_t> temp = sizes.empty() ? std::vector<int64_t>{1} : sizes.vec();
  int64_t extent = 2;
  while (extent < temp[dim]) extent *= 2;
  temp[dim] = extent;
  return temp;
}

void bitonic_sort_nocheck(at::Tensor& values, at::Tensor& indices, const at::Tensor& self,
                          int64_t dim, bool descending) {
  dim = c10::maybe_wrap_dim(dim, self.dim(), true);
  if (self.numel() == 0) return;  // nothing to sort, and no scratch to size
  const std::vector<int64_t> temp_sizes = compute_temp_sizes(self.sizes(), dim);
  at::Tensor temp_values = native::TensorFactories::empty_like(values, temp_sizes);
  at::Tensor temp_indices = native::TensorFactories::empty_like(indices, temp_sizes);
  const int32_t axis = static_cast<int32_t>(dim);
  MiraExecutor::SubmitFunc body = [axis, descending](const mira::Queue& queue,
                                                     const std::vector<MiraExecutorParam>& inputs,
                                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::BitonicSort>(mira::BitonicSortOption(axis, descending), inputs[0].option(),
                                    inputs[0].buffer(), outputs[0].option(), outputs[0].buffer(),
                                    outputs[1].option(), outputs[1].buffer(), outputs[2].option(),
                                    outputs[2].buffer(), outputs[3].option(), outputs[3].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(self).AddOutputs(temp_values, temp_indices, values, indices);
  executor.Submit();
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> sort(const at::Tensor& self, int64_t dim, bool descending) {
  at::Tensor values = native::TensorFactories::empty_like(self);
  at::Tensor indices = native::TensorFactories::empty_like(self, self.options().dtype(c10::kLong));
  bitonic_sort_nocheck(values, indices, self, dim, descending);
  return {values, indices};
}

std::tuple<at::Tensor&, at::Tensor&> sort_out(const at::Tensor& self, int64_t dim, bool descending,
                                              at::Tensor& values, at::Tensor& indices) {
  // The dimension before the outs, as the framework.
  dim = c10::maybe_wrap_dim(dim, self.dim());
  OpUtils::check_and_resize_outs({self}, {{values, self.scalar_type()}, {indices, c10::kLong}},
                                 self.sizes());
  // Only the outputs that are not CL-contiguous go through a contiguous copy and back.
  const bool values_direct = OpUtils::IsClContiguous(values);
  const bool indices_direct = OpUtils::IsClContiguous(indices);
  at::Tensor values_dst = values_direct ? values : OpUtils::CopyContiguous(values);
  at::Tensor indices_dst = indices_direct ? indices : OpUtils::CopyContiguous(indices);
  bitonic_sort_nocheck(values_dst, indices_dst, OpUtils::ApartFrom(self, {values, indices}), dim,
                      descending);
  if (!values_direct) OpUtils::FreshView(values, values_dst);
  if (!indices_direct) OpUtils::FreshView(indices, indices_dst);
  return {values, indices};
}

}  // namespace op
}  // namespace at_mira
