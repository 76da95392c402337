// The shared Reduce step; amax and amin, which differ only in the reduction kind, and the
// whole-tensor max and min built on them.
#include "mira_op/reduce_kernel.h"

#include <ATen/native/ReduceOpsUtils.h>

#include <algorithm>
#include <limits>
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

namespace {

// The axis sets that the device's reduction layouts take: consecutive axes, or [0, 2] of a 3-D
// and [0, 2, 3] of a 4-D input.
bool DeviceTakesAxes(std::vector<int32_t> axes, int64_t ndim) {
  // The list is taken by value, so sorting and removing duplicates leaves the caller's axes alone;
  // the span test below needs both.
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  // Sorted distinct axes are consecutive exactly when last - first + 1 equals their count: {1, 2,
  // 3} spans 3 and passes, {0, 2} spans 3 with only 2 axes and does not. The size test comes first
  // because front() and back() may not be read on an empty list.
  if (axes.size() < 2 || axes.back() - axes.front() + 1 == static_cast<int32_t>(axes.size())) {
    return true;
  }
  return (ndim == 3 && axes == std::vector<int32_t>{0, 2}) ||
         (ndim == 4 && axes == std::vector<int32_t>{0, 2, 3});
}

// What a reduction over no element gives; max and min have none.
void FillIdentity(mira::ReduceOption::Type type, const at::Tensor& self, at::Tensor& result) {
  switch (type) {
    case mira::ReduceOption::kMax:
    case mira::ReduceOption::kMin:
      // This check throws, so control does not run on into the kProd case.
      TORCH_CHECK(false, type == mira::ReduceOption::kMax ? "amax" : "amin",
                  "(): Expected reduction dim to have non-zero size, got input of shape ",
                  self.sizes());
    case mira::ReduceOption::kProd:
    case mira::ReduceOption::kAnd:
      // An empty product is 1, and kAnd over nothing holds, which is true.
      op::fill_(result, 1);
      return;
    case mira::ReduceOption::kMean:
    case mira::ReduceOption::kVar:
      // The mean or variance of no element is undefined, hence NaN.
      op::fill_(result, std::numeric_limits<double>::quiet_NaN());
      return;
    default:
      op::zero_(result);
  }
}

}  // namespace

at::Tensor& ReduceOutNocheck(mira::ReduceOption::Type type, const at::Tensor& self,
                             const std::vector<int32_t>& axes, double correction,
                             at::Tensor& result) {
  // This test must precede the identity step. For a self of shape [0, 3] reduced over axis 1 the
  // result has shape [0]: there is nothing to fill, and kMax must return here instead of being
  // refused by FillIdentity.
  if (result.numel() == 0) return result;
  if (self.numel() == 0) {
    FillIdentity(type, self, result);
    return result;
  }
  at::Tensor input = self;
  std::vector<int32_t> device_axes = axes;
  if (!DeviceTakesAxes(axes, self.dim())) {
    // Kept dimensions first, reduced ones last: the reduction then runs over trailing axes.
    std::vector<int64_t> order;
    // The marks are indexed by axis directly, so a negative axis must already be wrapped; a
    // repeated axis is simply marked twice and enters the order once.
    std::vector<bool> reduced(self.dim(), false);
    for (int32_t axis : axes) reduced[axis] = true;
    for (int64_t d = 0; d < self.dim(); ++d) {
      if (!reduced[d]) order.push_back(d);
    }
    // For a 4-D self and axes {1, 3}, the order becomes {0, 2, 1, 3}, first_reduced is 2 and
    // device_axes ends as {2, 3}, which is consecutive. Kept dimensions stay in ascending order,
    // so the results come out in the order that result's shape expects.
    const int32_t first_reduced = static_cast<int32_t>(order.size());
    for (int64_t d = 0; d < self.dim(); ++d) {
      if (reduced[d]) order.push_back(d);
    }
    // permute only rearranges sizes and strides; contiguous() lays the elements out in the new
    // order.
    input = self.permute(order).contiguous();
    device_axes.clear();
    for (int32_t d = first_reduced; d < self.dim(); ++d) device_axes.push_back(d);
  }
  // The body refers to type, device_axes and correction on this stack frame, so it has to run
  // before this function returns.
  MiraExecutor::SubmitFunc body = [&](const mira::Queue& queue,
                                      const std::vector<MiraExecutorParam>& inputs,
                                      std::vector<MiraExecutorParam>& outputs) {
    mira::ReduceOption option(type, device_axes, correction);
    queue.Submit<mira::Reduce>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                               outputs[0].buffer());
  };
  return op_scheme::Execute(body, {input}, result);
}

at::Tensor CastForReduction(const at::Tensor& self, c10::ScalarType type) {
  // Bool counts as integral: Bool or Int into Long returns self itself without a copy, while Float
  // into Long and Int into Float are converted.
  const bool both_integral = c10::isIntegralType(self.scalar_type(), /*includeBool=*/true) &&
                             c10::isIntegralType(type, /*includeBool=*/true);
  if (both_integral || self.scalar_type() == type) return self;
  return self.to(type);
}

at::Tensor EmptyResult(const at::Tensor& self, c10::IntArrayRef sizes, c10::ScalarType dtype) {
  return native::TensorFactories::empty(sizes, self.options().dtype(dtype));
}

}  // namespace reduce

namespace {

// The kind comes from kType, not from the name: amax and max pass through here with kMax.
template <mira::ReduceOption::Type kType>
at::Tensor& min_out_nocheck(const at::Tensor& self, const std::vector<int32_t>& axes,
                            at::Tensor& result) {
  return reduce::ReduceOutNocheck(kType, self, axes, 1, result);
}

// An extremum over an empty dimension has no value: refused as the host refuses it (IndexError
// naming the dimension, or a RuntimeError when no dimension is given).
template <mira::ReduceOption::Type kType>
void check_extremum_dims(const at::Tensor& self, at::IntArrayRef dims, const char* name) {
  // An empty self is not refused outright: shape [0, 3] over dimension 1 has three elements in
  // each slice and yields an empty result, while over dimension 0 there is nothing to compare and
  // the check throws.
  if (self.numel() != 0) return;
  at::native::zero_numel_check_dims(
      self, dims, name != nullptr ? name : kType == mira::ReduceOption::kMax ? "amax()" : "amin()");
}

template <mira::ReduceOption::Type kType>
at::Tensor extremum(const at::Tensor& self, at::IntArrayRef dims, bool keepdim,
                    const char* name = nullptr) {
  // Refusing first means that no result is allocated for an input without an extremum.
  check_extremum_dims<kType>(self, dims, name);
  at::Tensor result =
      reduce::EmptyResult(self, OpInfer::size_reduction(self, dims, keepdim), self.scalar_type());
  return min_out_nocheck<kType>(self, OpUtils::get_reduce_axes(dims, self.dim()), result);
}

template <mira::ReduceOption::Type kType>
at::Tensor& extremum_out(const at::Tensor& self, at::IntArrayRef dims, bool keepdim,
                         at::Tensor& result) {
  // The dtype and the empty-dimension checks both stand before the resize, so a call they refuse
  // leaves result's shape as it was.
  TORCH_CHECK(self.scalar_type() == result.scalar_type(),
              "Expected the dtype for input and out to match, but got ", self.scalar_type(),
              " for input's dtype and ", result.scalar_type(), " for out's dtype.");
  check_extremum_dims<kType>(self, dims, nullptr);
  OpUtils::check_and_resize_out({self}, result, result,
                                OpInfer::size_reduction(self, dims, keepdim));
  // ReduceOutNocheck takes the shape as given, so result must have been resized by now.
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
  // Checked here with an empty list to get the error for a missing dimension. Left to extremum,
  // which receives every dimension, a [3, 0] input would raise an IndexError naming dimension 1.
  if (self.numel() == 0) at::native::zero_numel_check_dims(self, at::IntArrayRef(), "max()");
  // A 0-dim self leaves this list empty.
  std::vector<int64_t> dims(self.dim());
  for (int64_t i = 0; i < self.dim(); ++i) dims[i] = i;
  return extremum<mira::ReduceOption::kMax>(self, dims, false, "max()");
}

at::Tensor min(const at::Tensor& self) {
  // As in max, this must run before the dimensions are listed, or the error would name one the
  // caller never gave.
  if (self.numel() == 0) at::native::zero_numel_check_dims(self, at::IntArrayRef(), "min()");
  std::vector<int64_t> dims(self.dim());
  for (int64_t i = 0; i < self.dim(); ++i) dims[i] = i;
  return extremum<mira::ReduceOption::kMin>(self, dims, false, "min()");
}

}  // namespace op
}  // namespace at_mira
