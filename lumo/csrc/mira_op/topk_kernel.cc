// topk along one dimension: mira::TopK.
#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/core/WrapDimMinimal.h>
#include <c10/util/Exception.h>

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

// The device takes k unchecked: a k beyond the extent would have it read past the row.
std::vector<int64_t> infer_topk_size(const at::Tensor& self, int64_t k, int64_t dim) {
  // size(dim) would throw on a zero-dimensional tensor, which counts as one element here.
  const int64_t extent = self.dim() == 0 ? 1 : self.size(dim);
  // Both ends are allowed: an extent of 5 takes k from 0 to 5.
  TORCH_CHECK(k >= 0 && k <= extent, "selected index k out of range");
  TORCH_CHECK(self.scalar_type() != c10::kBool, "topk does not support bool dtypes");
  std::vector<int64_t> sizes = self.sizes().vec();
  // With k 3 along dimension 1, [2,5] becomes [2,3]. A zero-dimensional input keeps its empty
  // shape for k 0 as well as 1.
  if (!sizes.empty()) sizes[dim] = k;
  return sizes;
}

// Expects a wrapped dim, a k that infer_topk_size has accepted and outputs already in the shape it
// returned; none of this is checked again here.
void topk_out_nocheck(const at::Tensor& self, int64_t k, int64_t dim, bool largest, bool sorted,
                      at::Tensor& values, at::Tensor& indices) {
  // A zero-dimensional input is its own answer for either k, as on the CPU.
  if (self.dim() == 0) {
    values.copy_(self);
    indices.zero_();
    return;
  }
  // A negative k would turn into a huge size_t in this cast, so the range check has to come
  // earlier.
  const mira::TopKOption option(static_cast<int32_t>(dim), static_cast<size_t>(k), largest, sorted);
  // The option is captured by reference, so the body must not run after this function returns.
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::TopK>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                             outputs[0].buffer(), outputs[1].option(), outputs[1].buffer());
  };
  MiraExecutor executor(body, false, false);
  // The order matters: the body reads values as outputs[0] and indices as outputs[1].
  executor.AddInputs(self).AddOutputs(values, indices);
  executor.Submit();
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> topk(const at::Tensor& self, int64_t k, int64_t dim,
                                        bool largest, bool sorted) {
  // Wrapping comes first because infer_topk_size indexes the size vector with dim directly. The
  // last argument lets a zero-dimensional input take dim 0 or -1.
  dim = c10::maybe_wrap_dim(dim, self.dim(), true);
  const std::vector<int64_t> sizes = infer_topk_size(self, k, dim);
  at::Tensor values = native::TensorFactories::empty_like(self, sizes);
  at::Tensor indices = native::TensorFactories::empty(sizes, self.options().dtype(c10::kLong));
  topk_out_nocheck(self, k, dim, largest, sorted, values, indices);
  return {values, indices};
}

std::tuple<at::Tensor&, at::Tensor&> topk_out(const at::Tensor& self, int64_t k, int64_t dim,
                                              bool largest, bool sorted, at::Tensor& values,
                                              at::Tensor& indices) {
  dim = c10::maybe_wrap_dim(dim, self.dim(), true);
  const std::vector<int64_t> sizes = infer_topk_size(self, k, dim);
  // The requested k and dim are validated before this call, so a bad one throws while the caller's
  // outs still have their old shape.
  OpUtils::check_and_resize_outs({self}, {{values, self.scalar_type()}, {indices, c10::kLong}},
                                 sizes);
  topk_out_nocheck(OpUtils::ApartFrom(self, {values, indices}), k, dim, largest, sorted, values,
                   indices);
  return {values, indices};
}

}  // namespace op
}  // namespace at_mira
