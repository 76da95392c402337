// where: one libmira Where (condition, self, other) per call. self and other promote as on the
// host (a float and an int64 operand give float) and reach the kernel in the result's dtype,
// which the kernel wants of both.
#include <ATen/ExpandUtils.h>
#include <ATen/TensorIterator.h>
#include <ATen/ops/result_type_native.h>

#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

std::vector<int64_t> where_sizes(const at::Tensor& condition, const at::Tensor& self,
                                 const at::Tensor& other) {
  return at::infer_size(condition.sizes(), at::infer_size(self.sizes(), other.sizes()));
}

// The device tensor among the operands that sets the result's device: a host zero-dimensional
// operand (the condition too) goes with any device, as in the framework's element-wise operators.
const at::Tensor& device_source(const at::Tensor& condition, const at::Tensor& self,
                                 const at::Tensor& other) {
  if (!OpUtils::IsCpuScalar(condition)) return condition;
  return OpUtils::IsCpuScalar(self) ? other : self;
}

// An operand in `dtype` on out's device (a host zero-dimensional operand moves).
at::Tensor operand_on(const at::Tensor& t, const at::Tensor& out, c10::ScalarType dtype) {
  if (OpUtils::IsCpuScalar(t)) return op_scheme::HostScalarToDevice(t, out, dtype);
  op_scheme::CheckSameDevice(out, t, "where");
  return t.scalar_type() == dtype ? t : t.to(dtype);
}

// As the framework: a bool condition (uint8 still taken), any other type refused.
void check_condition(const at::Tensor& condition) {
  TORCH_CHECK(condition.scalar_type() == at::kBool || condition.scalar_type() == at::kByte,
              "where expected condition to be a boolean tensor, but got a tensor with dtype ",
              condition.scalar_type());
}

at::Tensor& where_promoted(const at::Tensor& condition, const at::Tensor& self,
                           const at::Tensor& other, at::Tensor& out) {
  const c10::ScalarType dtype = at::native::result_type(self, other);
  const at::Tensor cond = operand_on(condition, out, condition.scalar_type());
  at::Tensor x = operand_on(self, out, dtype);
  at::Tensor y = operand_on(other, out, dtype);
  if (dtype != at::kBool) return op_scheme::WhereNocheck(cond, x, y, out);
  // Bool values move as the bytes they are.
  at::Tensor bytes = out.view(at::kByte);
  op_scheme::WhereNocheck(cond, x.view(at::kByte), y.view(at::kByte), bytes);
  return out;
}

}  // namespace

at::Tensor where(const at::Tensor& condition, const at::Tensor& self, const at::Tensor& other) {
  check_condition(condition);
  const c10::ScalarType dtype = at::native::result_type(self, other);
  // The result is laid out as the framework's element-wise iterator lays it out from the
  // operands' strides (a transposed condition gives a transposed result), so that a view that
  // reads the storage directly (as_strided, _reshape_alias) sees the same elements. The iterator
  // runs over stand-ins on the meta device, which carry only sizes and strides; contiguous
  // operands (the common case) always give a contiguous result, so they skip it.
  if (condition.is_contiguous() && self.is_contiguous() && other.is_contiguous()) {
    at::Tensor out = native::TensorFactories::empty(
        where_sizes(condition, self, other),
        device_source(condition, self, other).options().dtype(dtype));
    return where_promoted(condition, self, other, out);
  }
  at::TensorIteratorConfig config;
  config.check_all_same_dtype(false).add_owned_output(at::Tensor());
  for (const at::Tensor* t : {&condition, &self, &other}) {
    if (OpUtils::IsCpuScalar(*t)) continue;  // no elements to lay out
    config.add_owned_const_input(
        at::empty_strided(t->sizes(), t->strides(), t->options().device(c10::kMeta)));
  }
  const at::Tensor layout =
      config.declare_static_dtype_and_device(dtype, c10::kMeta).build().output();
  at::Tensor out =
      at::empty_strided(layout.sizes(), layout.strides(),
                        device_source(condition, self, other).options().dtype(dtype));
  return where_promoted(condition, self, other, out);
}

at::Tensor& where_out(const at::Tensor& condition, const at::Tensor& self, const at::Tensor& other,
                      at::Tensor& out) {
  check_condition(condition);
  // Out's dtype before its overlaps, in the framework's words.
  const c10::ScalarType dtype = at::native::result_type(self, other);
  TORCH_CHECK(out.scalar_type() == dtype, "Expected out type to be ", dtype, " but got ",
              out.scalar_type());
  OpUtils::check_and_resize_out({self, other}, out, dtype, where_sizes(condition, self, other));
  return where_promoted(condition, self, other, out);
}

}  // namespace op
}  // namespace at_mira
