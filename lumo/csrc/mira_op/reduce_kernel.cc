// The shared Reduce step; amax and amin, which differ only in the reduction kind, and the
// whole-tensor max and min built on them.
#include "mira_op/reduce_kernel.h"

#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/reduction.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace reduce {

at::Tensor& ReduceOutNocheck(mira::ReduceOption::Type type, const at::Tensor& self,
                             const std::vector<int32_t>& axes, int32_t correction,
                             at::Tensor& result) {
  MiraExecutor::SubmitFunc body = [&](const mira::Queue& queue,
                                      const std::vector<MiraExecutorParam>& inputs,
                                      std::vector<MiraExecutorParam>& outputs) {
    mira::ReduceOption option(type, axes, correction);
    queue.Submit<mira::Reduce>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                               outputs[0].buffer());
    queue.Wait();
  };
  return op_scheme::Execute(body, {self}, result);
}

at::Tensor EmptyResult(const at::Tensor& self, c10::IntArrayRef sizes, c10::ScalarType dtype) {
  return native::TensorFactories::empty(sizes, self.options().dtype(dtype));
}

}  // namespace reduce

namespace {

template <mira::ReduceOption::Type kType>
at::Tensor& min_out_nocheck(const at::Tensor& self, const std::vector<int32_t>& axes,
                            at::Tensor& result) {
  return reduce::ReduceOutNocheck(kType, self, axes, 1, result);
}

template <mira::ReduceOption::Type kType>
at::Tensor extremum(const at::Tensor& self, at::IntArrayRef dims, bool keepdim) {
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, dims, keepdim), self.scalar_type());
  return min_out_nocheck<kType>(self, OpUtils::get_reduce_axes(dims, self.dim()), result);
}

template <mira::ReduceOption::Type kType>
at::Tensor& extremum_out(const at::Tensor& self, at::IntArrayRef dims, bool keepdim,
                         at::Tensor& result) {
  OpUtils::check_and_resize_out({self}, result, result,
                                OpInfer::size_reduction(self, dims, keepdim));
  return min_out_nocheck<kType>(self, OpUtils::get_reduce_axes(dims, self.dim()), result);
}

}  // namespace

at::Tensor amax(const at::Tensor& self, at::IntArrayRef dim, bool keepdim) {
  return extremum<mira::ReduceOption::kMax>(self, dim, keepdim);
}

at::Tensor& amax_out(const at::Tensor& self, at::IntArrayRef dim, bool keepdim, at::Tensor& out) {
  return extremum_out<mira::ReduceOption::kMax>(self, dim, keepdim, out);
}

at::Tensor amin(const at::Tensor& self, at::IntArrayRef dim, bool keepdim) {
  return extremum<mira::ReduceOption::kMin>(self, dim, keepdim);
}

at::Tensor& amin_out(const at::Tensor& self, at::IntArrayRef dim, bool keepdim, at::Tensor& out) {
  return extremum_out<mira::ReduceOption::kMin>(self, dim, keepdim, out);
}

// The whole-tensor max and min: every dimension listed, a 0-dim result of self's dtype.
at::Tensor max(const at::Tensor& self) {
  std::vector<int64_t> dims(self.dim());
  for (int64_t i = 0; i < self.dim(); ++i) dims[i] = i;
  return amax(self, dims, false);
}

at::Tensor min(const at::Tensor& self) {
  std::vector<int64_t> dims(self.dim());
  for (int64_t i = 0; i < self.dim(); ++i) dims[i] = i;
  return amin(self, dims, false);
}

}  // namespace op
}  // namespace at_mira
