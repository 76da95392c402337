/*
 * Submits one libmira kernel that writes two tensors together, the extremum along a dimension and
 * its Long position. The allocating form and the form with caller-supplied outputs take the same
 * path: refuse an empty dimension, infer the reduced shape, create or resize both outputs, then
 * submit. The submitting step checks nothing itself, so shapes and dtypes must be settled before
 * it is called.
 */
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/native/ReduceOpsUtils.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/reduction.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_utils.h"

// The dimension forms shared by max and min: values and positions of the extrema along `dim`.
// libmira counts a negative dimension from the last one, so `dim` reaches it unwrapped.
namespace at_mira {
namespace reduce_with_indices {

inline void OutNocheck(mira::ReduceWithIndicesOption::Type type, const at::Tensor& self,
                       int64_t dim, at::Tensor& values, at::Tensor& indices) {
  const mira::ReduceWithIndicesOption option(type, static_cast<int32_t>(dim));
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::ReduceWithIndices>(option, inputs[0].option(), inputs[0].buffer(),
                                          outputs[0].option(), outputs[0].buffer(),
                                          outputs[1].option(), outputs[1].buffer());
  };
  MiraExecutor executor(body, false, false);
  // The order given here fixes the slots that the body reads: values is outputs[0] and indices is
  // outputs[1].
  executor.AddInputs(self).AddOutputs(values, indices);
  executor.Submit();
}

// Refuses an empty dimension as the host does (IndexError naming it).
inline void CheckDim(mira::ReduceWithIndicesOption::Type type, const at::Tensor& self,
                     int64_t dim) {
  // A self with elements has no empty dimension, so the check is skipped.
  if (self.numel() != 0) return;
  // Wrapped so that the error names the dimension from the front: -1 on a 2-D self is reported as
  // 1.
  at::native::zero_numel_check_dims(self, c10::maybe_wrap_dim(dim, self.dim()),
                                    type == mira::ReduceWithIndicesOption::kMax ? "max()" : "min()");
}

inline std::tuple<at::Tensor, at::Tensor> Functional(mira::ReduceWithIndicesOption::Type type,
                                                     const at::Tensor& self, int64_t dim,
                                                     bool keepdim) {
  CheckDim(type, self, dim);
  // Both outputs share this shape: a [2, 5] self with dim 1 gives [2], or [2, 1] with keepdim.
  const c10::DimVector sizes = OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim);
  at::Tensor values = native::TensorFactories::empty(sizes, self.options());
  at::Tensor indices = native::TensorFactories::empty(sizes, self.options().dtype(c10::kLong));
  OutNocheck(type, self, dim, values, indices);
  return {values, indices};
}

inline std::tuple<at::Tensor&, at::Tensor&> Out(mira::ReduceWithIndicesOption::Type type,
                                                const at::Tensor& self, int64_t dim, bool keepdim,
                                                at::Tensor& values, at::Tensor& indices) {
  CheckDim(type, self, dim);
  const c10::DimVector sizes = OpInfer::size_reduction(self, at::IntArrayRef(dim), keepdim);
  // Each output is paired with the dtype it must have: self's own for the values, Long for the
  // positions.
  OpUtils::check_and_resize_outs({self}, {{values, self.scalar_type()}, {indices, c10::kLong}},
                                 sizes);
  OutNocheck(type, self, dim, values, indices);
  return {values, indices};
}

}  // namespace reduce_with_indices
}  // namespace at_mira
