// clamp, clamp_min and clamp_max: one libmira Clamp (x, min, max) per call; an absent bound is an
// empty operand, which the kernel does not apply. As on the host, self and the bounds promote
// together (an int tensor clamped at 0.5 gives floats) and broadcast together; Scalar bounds
// take part as wrapped numbers and reach the device in the computed dtype, never through float.
#include <ATen/ExpandUtils.h>
#include <ATen/native/TypeProperties.h>
#include <ATen/ops/broadcast_to.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "core/mira/mira_functions.h"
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
  };
  return op_scheme::Execute(body, {self, min, max}, out);
}

// A Scalar bound as the framework sees it: a wrapped number; an absent one stays undefined.
at::Tensor scalar_bound(const std::optional<c10::Scalar>& bound) {
  return bound.has_value() ? op_scheme::WrapScalar(*bound) : at::Tensor();
}

std::vector<at::Tensor> given_bounds(const at::Tensor& min, const at::Tensor& max) {
  std::vector<at::Tensor> given;
  if (min.defined()) given.push_back(min);
  if (max.defined()) given.push_back(max);
  return given;
}

c10::ScalarType clamp_result_type(const at::Tensor& self, const at::Tensor& min,
                                  const at::Tensor& max) {
  at::native::ResultTypeState state = at::native::update_result_type_state(self, {});
  for (const at::Tensor& bound : given_bounds(min, max)) {
    state = at::native::update_result_type_state(bound, state);
  }
  return at::native::result_type(state);
}

std::vector<int64_t> clamp_sizes(const at::Tensor& self, const at::Tensor& min,
                                 const at::Tensor& max) {
  std::vector<int64_t> sizes = self.sizes().vec();
  for (const at::Tensor& bound : given_bounds(min, max)) sizes = at::infer_size(sizes, bound.sizes());
  return sizes;
}

// A Scalar bound (a wrapped number), as the Scalar forms pass it.
bool is_scalar(const at::Tensor& t) {
  return t.defined() && t.unsafeGetTensorImpl()->is_wrapped_number();
}

// With both bounds numbers and either one NaN, the framework fills the result with NaN and
// converts neither bound (a half clamp between NaN and 1e300 is not refused).
bool nan_bound_fills(const at::Tensor& min, const at::Tensor& max) {
  const auto is_nan = [](const at::Tensor& t) {
    return c10::isFloatingType(t.scalar_type()) && std::isnan(t.item<double>());
  };
  return is_scalar(min) && is_scalar(max) && (is_nan(min) || is_nan(max));
}

// At least one bound, and a promoted dtype that the output can hold: with Scalar bounds exactly
// that dtype, with Tensor bounds any dtype it can be cast to.
void check_bounds(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max,
                  c10::ScalarType result_dtype) {
  TORCH_CHECK(min.defined() || max.defined(), kNoBound);
  // Shapes that do not broadcast are refused before any dtype.
  clamp_sizes(self, min, max);
  const c10::ScalarType dtype = clamp_result_type(self, min, max);
  TORCH_CHECK(c10::canCast(dtype, result_dtype), "result type ", dtype,
              " can't be cast to the desired output type ", result_dtype);
  TORCH_CHECK(!(is_scalar(min) || is_scalar(max)) || dtype == result_dtype, "Found dtype ",
              result_dtype, " but expected ", dtype);
  // The host clamps Bool only by one tensor bound (a maximum or minimum of the two).
  TORCH_CHECK_NOT_IMPLEMENTED(
      dtype != at::kBool || !(is_scalar(min) || is_scalar(max) || (min.defined() && max.defined())),
      "\"clamp\" not implemented for 'Bool'");
  if (nan_bound_fills(min, max)) return;
  // A Scalar bound must fit the computed dtype, never wrap (int8 at 300).
  for (const at::Tensor& bound : given_bounds(min, max)) {
    if (is_scalar(bound)) scalar_helper::check_fits(bound.item(), dtype);
  }
}

// `t` on out's device, in `dtype`, broadcast to `sizes` unless `own_shape` (the kernel then
// broadcasts it itself, reading it in place); undefined stays undefined.
at::Tensor operand(const at::Tensor& t, const at::Tensor& out, c10::ScalarType dtype,
                   c10::IntArrayRef sizes, bool own_shape = false) {
  if (!t.defined()) return t;
  at::Tensor r;
  if (OpUtils::IsCpuScalar(t)) {
    r = op_scheme::HostScalarToDevice(t, out, dtype);
  } else {
    op_scheme::CheckSameDevice(out, t, "clamp");
    r = t.to(dtype);
  }
  return own_shape || r.sizes().equals(sizes) ? r : at::broadcast_to(r, sizes);
}

// Every form ends here: out has its final sizes; the work runs in the promoted dtype and is cast
// into out when out's dtype differs.
at::Tensor& clamp_impl(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max,
                       at::Tensor& out) {
  if (nan_bound_fills(min, max)) return out.fill_(std::numeric_limits<double>::quiet_NaN());
  const c10::ScalarType dtype = clamp_result_type(self, min, max);
  const c10::IntArrayRef sizes = out.sizes();
  const at::Tensor x = operand(self, out, dtype, sizes);
  // The kernel broadcasts bounds against an input of the output's sizes; a broadcast view would
  // be copied whole into a dense operand first.
  const at::Tensor lo = operand(min, out, dtype, sizes, /*own_shape=*/true);
  const at::Tensor hi = operand(max, out, dtype, sizes, /*own_shape=*/true);
  if (out.scalar_type() != dtype) {
    at::Tensor tmp = native::TensorFactories::empty(sizes, out.options().dtype(dtype));
    clamp_impl(x, lo, hi, tmp);
    out.copy_(tmp);
    return out;
  }
  if (dtype == at::kBool) {
    // Bool bounds order false before true, as the bytes 0 and 1 do.
    const auto bytes = [](const at::Tensor& t) { return t.defined() ? t.view(at::kByte) : t; };
    at::Tensor out_bytes = out.view(at::kByte);
    clamp_impl(bytes(x), bytes(lo), bytes(hi), out_bytes);
    return out;
  }
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { clamp_out_nocheck(x, lo, hi, target); });
}

at::Tensor& clamp_out_any(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max,
                          at::Tensor& out) {
  TORCH_CHECK(min.defined() || max.defined(), kNoBound);
  // In place with a number bound, the framework refuses a promotion before anything else.
  if (out.is_same(self) && (is_scalar(min) || is_scalar(max))) {
    const c10::ScalarType dtype = clamp_result_type(self, min, max);
    TORCH_CHECK(dtype == self.scalar_type(), "result type ", dtype,
                " can't be cast to the desired output type ", self.scalar_type());
  }
  std::vector<at::Tensor> inputs = {self};
  for (const at::Tensor& bound : given_bounds(min, max)) {
    if (!OpUtils::IsCpuScalar(bound)) inputs.push_back(bound);
  }
  // As the framework's iterator: an overlapping out, then shapes that do not broadcast, then an
  // out that is also an input without the broadcast shape, before any dtype.
  OpUtils::check_memory_overlaps(c10::ArrayRef<at::Tensor>(inputs),
                                 c10::ArrayRef<at::Tensor>(out));
  const std::vector<int64_t> sizes = clamp_sizes(self, min, max);
  if (!out.sizes().equals(sizes)) {
    for (const at::Tensor& input : inputs) {
      TORCH_CHECK(!input.is_same(out), "output with shape ", out.sizes(),
                  " doesn't match the broadcast shape ", sizes);
    }
  }
  check_bounds(self, min, max, out.scalar_type());
  OpUtils::check_out_device(out);
  if (!out.sizes().equals(sizes)) OpUtils::resize_out(inputs, out, sizes);
  return clamp_impl(self, min, max, out);
}

at::Tensor clamp_any(const at::Tensor& self, const at::Tensor& min, const at::Tensor& max) {
  const c10::ScalarType dtype = clamp_result_type(self, min, max);
  check_bounds(self, min, max, dtype);
  at::Tensor out =
      native::TensorFactories::empty(clamp_sizes(self, min, max), self.options().dtype(dtype));
  return clamp_impl(self, min, max, out);
}

at::Tensor bound_or_undefined(const std::optional<at::Tensor>& bound) {
  return bound.has_value() && bound->defined() ? *bound : at::Tensor();
}

}  // namespace

at::Tensor& clamp_min_out(const at::Tensor& self, const c10::Scalar& min, at::Tensor& out) {
  return clamp_out_any(self, scalar_bound(min), at::Tensor(), out);
}

at::Tensor& clamp_max_out(const at::Tensor& self, const c10::Scalar& max, at::Tensor& out) {
  return clamp_out_any(self, at::Tensor(), scalar_bound(max), out);
}

at::Tensor& clamp_out(const at::Tensor& self, const std::optional<c10::Scalar>& min,
                      const std::optional<c10::Scalar>& max, at::Tensor& out) {
  return clamp_out_any(self, scalar_bound(min), scalar_bound(max), out);
}

at::Tensor clamp_min(const at::Tensor& self, const c10::Scalar& min) {
  return clamp_any(self, scalar_bound(min), at::Tensor());
}

at::Tensor clamp_max(const at::Tensor& self, const c10::Scalar& max) {
  return clamp_any(self, at::Tensor(), scalar_bound(max));
}

at::Tensor clamp(const at::Tensor& self, const std::optional<c10::Scalar>& min,
                 const std::optional<c10::Scalar>& max) {
  return clamp_any(self, scalar_bound(min), scalar_bound(max));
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
  return clamp_out_any(self, min, at::Tensor(), out);
}

at::Tensor& clamp_max_out(const at::Tensor& self, const at::Tensor& max, at::Tensor& out) {
  return clamp_out_any(self, at::Tensor(), max, out);
}

at::Tensor& clamp_out(const at::Tensor& self, const std::optional<at::Tensor>& min,
                      const std::optional<at::Tensor>& max, at::Tensor& out) {
  return clamp_out_any(self, bound_or_undefined(min), bound_or_undefined(max), out);
}

at::Tensor clamp_min(const at::Tensor& self, const at::Tensor& min) {
  return clamp_any(self, min, at::Tensor());
}

at::Tensor clamp_max(const at::Tensor& self, const at::Tensor& max) {
  return clamp_any(self, at::Tensor(), max);
}

at::Tensor clamp(const at::Tensor& self, const std::optional<at::Tensor>& min,
                 const std::optional<at::Tensor>& max) {
  return clamp_any(self, bound_or_undefined(min), bound_or_undefined(max));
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
