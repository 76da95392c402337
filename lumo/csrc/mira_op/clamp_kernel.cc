// clamp, clamp_min and clamp_max: one libmira Clamp (x, min, max) per call; an absent bound is an
// empty operand, which the kernel does not apply. The output always has self's sizes and dtype.
#include <ATen/ops/broadcast_to.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include <optional>
#include <string>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

constexpr const char* kNoBound = "torch.clamp: At least one of 'min' or 'max' must not be None";

at::Tensor& clamp_out_nocheck(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max,
                              at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Clamp>(inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                              inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
                              outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  return op_scheme::Execute(body, {self, min, max}, out);
}

at::Tensor scalar_bound(const std::optional<c10::Scalar>& bound, const at::Tensor& self) {
  return bound.has_value() ? native::TensorFactories::scalar_tensor_like(*bound, self)
                           : at::Tensor();
}

// The cast and Bool checks of the Tensor-bound forms, for the given bounds.
void check_tensor_bounds(const at::Tensor& self, const std::vector<at::Tensor>& bounds,
                         const at::Tensor& out) {
  const c10::ScalarType result_dtype = out.scalar_type();
  std::string high_dtypes;
  bool castable = true;
  for (const at::Tensor& bound : bounds) {
    const c10::ScalarType high_dtype = at::native::result_type(self, bound);
    high_dtypes += c10::toString(high_dtype);
    castable = castable && c10::canCast(high_dtype, result_dtype);
  }
  TORCH_CHECK(castable, "result type ", high_dtypes, " can't be cast to the desired output type ",
              result_dtype);
  TORCH_CHECK(result_dtype != at::kBool, "'clamp_npu' not implemented for 'Bool'");
}

// The bound itself, or its view broadcast to self's sizes.
at::Tensor broadcast_bound(const at::Tensor& bound, const at::Tensor& self) {
  return bound.sizes().equals(self.sizes()) ? bound : at::broadcast_to(bound, self.sizes());
}

at::Tensor& clamp_tensor_out(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max,
                             at::Tensor& out) {
  std::vector<at::Tensor> given;
  if (min.defined()) given.push_back(min);
  if (max.defined()) given.push_back(max);
  check_tensor_bounds(self, given, out);
  at::Tensor min_cp = min.defined() ? broadcast_bound(min, self) : at::Tensor();
  at::Tensor max_cp = max.defined() ? broadcast_bound(max, self) : at::Tensor();
  // An absent bound stands in as self, which adds no overlap of its own.
  OpUtils::check_and_resize_out(
      {self, min_cp.defined() ? min_cp : self, max_cp.defined() ? max_cp : self}, out, self);
  return clamp_out_nocheck(self, min_cp, max_cp, out);
}

}  // namespace

at::Tensor& clamp_min_out(const at::Tensor& self, const c10::Scalar& min, at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, self);
  return clamp_out_nocheck(self, scalar_bound(min, self), at::Tensor(), out);
}

at::Tensor& clamp_max_out(const at::Tensor& self, const c10::Scalar& max, at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, self);
  return clamp_out_nocheck(self, at::Tensor(), scalar_bound(max, self), out);
}

at::Tensor& clamp_out(const at::Tensor& self, const std::optional<c10::Scalar>& min,
                      const std::optional<c10::Scalar>& max, at::Tensor& out) {
  TORCH_CHECK(min.has_value() || max.has_value(), kNoBound);
  if (!min.has_value()) return op::clamp_max_out(self, *max, out);
  if (!max.has_value()) return op::clamp_min_out(self, *min, out);
  at::Tensor min_tensor = scalar_bound(min, self);
  at::Tensor max_tensor = scalar_bound(max, self);
  OpUtils::check_and_resize_out({self}, out, self);
  return clamp_out_nocheck(self, min_tensor, max_tensor, out);
}

at::Tensor clamp_min(const at::Tensor& self, const c10::Scalar& min) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_min_out(self, min, out);
}

at::Tensor clamp_max(const at::Tensor& self, const c10::Scalar& max) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_max_out(self, max, out);
}

at::Tensor clamp(const at::Tensor& self, const std::optional<c10::Scalar>& min,
                 const std::optional<c10::Scalar>& max) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_out(self, min, max, out);
}

at::Tensor& clamp_min_(at::Tensor& self, const c10::Scalar& min) {
  return op::clamp_min_out(self, min, self);
}

at::Tensor& clamp_max_(at::Tensor& self, const c10::Scalar& max) {
  return op::clamp_max_out(self, max, self);
}

at::Tensor& clamp_(at::Tensor& self, const std::optional<c10::Scalar>& min,
                   const std::optional<c10::Scalar>& max) {
  return op::clamp_out(self, min, max, self);
}

at::Tensor& clamp_min_out(const at::Tensor& self, const at::Tensor& min, at::Tensor& out) {
  return clamp_tensor_out(self, min, at::Tensor(), out);
}

at::Tensor& clamp_max_out(const at::Tensor& self, const at::Tensor& max, at::Tensor& out) {
  return clamp_tensor_out(self, at::Tensor(), max, out);
}

at::Tensor& clamp_out(const at::Tensor& self, const std::optional<at::Tensor>& min,
                      const std::optional<at::Tensor>& max, at::Tensor& out) {
  const bool has_min = min.has_value() && min->defined();
  const bool has_max = max.has_value() && max->defined();
  TORCH_CHECK(has_min || has_max, kNoBound);
  return clamp_tensor_out(self, has_min ? *min : at::Tensor(), has_max ? *max : at::Tensor(), out);
}

at::Tensor clamp_min(const at::Tensor& self, const at::Tensor& min) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_min_out(self, min, out);
}

at::Tensor clamp_max(const at::Tensor& self, const at::Tensor& max) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_max_out(self, max, out);
}

at::Tensor clamp(const at::Tensor& self, const std::optional<at::Tensor>& min,
                 const std::optional<at::Tensor>& max) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return op::clamp_out(self, min, max, out);
}

at::Tensor& clamp_min_(at::Tensor& self, const at::Tensor& min) {
  return op::clamp_min_out(self, min, self);
}

at::Tensor& clamp_max_(at::Tensor& self, const at::Tensor& max) {
  return op::clamp_max_out(self, max, self);
}

at::Tensor& clamp_(at::Tensor& self, const std::optional<at::Tensor>& min,
                   const std::optional<at::Tensor>& max) {
  return op::clamp_out(self, min, max, self);
}

}  // namespace op
}  // namespace at_mira
