// bitwise_and/or/xor and logical_and/or/xor: one libmira Binary per call, no promotion; the
// operands reach the kernel in their own dtypes.
#include <ATen/ExpandUtils.h>

#include <vector>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

template <mira::BinaryOption::Type Type>
at::Tensor& bitwise_binary_out_nocheck(const at::Tensor& self, const at::Tensor& other,
                                       at::Tensor& out) {
  // A host zero-dimensional operand takes the other operand's dtype; self is tested first.
  const op_scheme::BinarySpec spec = {Type, 1.0f, op_scheme::HostScalarFirst::kSelf,
                                      op_scheme::HostScalarLike::kOtherOperand};
  return op_scheme::BinaryNocheck(spec, self, other, out);
}

template <mira::BinaryOption::Type Type>
at::Tensor& bitwise_binary_out_nocheck(const at::Tensor& self, const c10::Scalar& other,
                                       at::Tensor& out) {
  at::Tensor scalar = native::TensorFactories::scalar_tensor_like(other, self);
  return bitwise_binary_out_nocheck<Type>(self, scalar, out);
}

// The operand whose options a Tensor form's output takes.
const at::Tensor& template_operand(const at::Tensor& self, const at::Tensor& other) {
  return OpUtils::IsCpuScalar(self) ? other : self;
}

template <mira::BinaryOption::Type Type>
at::Tensor binary_functional(const at::Tensor& self, const at::Tensor& other,
                             c10::ScalarType dtype) {
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, dtype);
  return bitwise_binary_out_nocheck<Type>(self, other, out);
}

template <mira::BinaryOption::Type Type>
at::Tensor& binary_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  OpUtils::check_and_resize_out({self, other}, out, template_operand(self, other),
                                at::infer_size(self.sizes(), other.sizes()));
  return bitwise_binary_out_nocheck<Type>(self, other, out);
}

template <mira::BinaryOption::Type Type>
at::Tensor scalar_functional(const at::Tensor& self, const c10::Scalar& other) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  return bitwise_binary_out_nocheck<Type>(self, other, out);
}

template <mira::BinaryOption::Type Type>
at::Tensor& scalar_out(const at::Tensor& self, const c10::Scalar& other, at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, self);
  return bitwise_binary_out_nocheck<Type>(self, other, out);
}

}  // namespace

// The Tensor forms, whose functional result has dtype DTYPE.
#define MIRA_BINARY_TENSOR_FORMS(NAME, TYPE, DTYPE)                                          \
  at::Tensor NAME(const at::Tensor& self, const at::Tensor& other) {                         \
    return binary_functional<mira::BinaryOption::TYPE>(self, other, DTYPE);                  \
  }                                                                                          \
  at::Tensor& NAME##_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) { \
    return binary_out<mira::BinaryOption::TYPE>(self, other, out);                           \
  }                                                                                          \
  at::Tensor& NAME##_(at::Tensor& self, const at::Tensor& other) {                           \
    return bitwise_binary_out_nocheck<mira::BinaryOption::TYPE>(self, other, self);          \
  }

// Bitwise: no promotion, the template operand's dtype; Scalar forms in self's dtype.
#define MIRA_BITWISE_OP(NAME, TYPE)                                                           \
  MIRA_BINARY_TENSOR_FORMS(NAME, TYPE, template_operand(self, other).scalar_type())           \
  at::Tensor NAME(const at::Tensor& self, const c10::Scalar& other) {                         \
    return scalar_functional<mira::BinaryOption::TYPE>(self, other);                          \
  }                                                                                           \
  at::Tensor& NAME##_out(const at::Tensor& self, const c10::Scalar& other, at::Tensor& out) { \
    return scalar_out<mira::BinaryOption::TYPE>(self, other, out);                            \
  }                                                                                           \
  at::Tensor& NAME##_(at::Tensor& self, const c10::Scalar& other) {                           \
    return bitwise_binary_out_nocheck<mira::BinaryOption::TYPE>(self, other, self);           \
  }

MIRA_BITWISE_OP(bitwise_and, kBitwiseAnd)
MIRA_BITWISE_OP(bitwise_or, kBitwiseOr)
MIRA_BITWISE_OP(bitwise_xor, kBitwiseXor)

// The logical forms bound by the dispatcher: a Bool result in the functional form.
MIRA_BINARY_TENSOR_FORMS(logical_and, kLogicalAnd, at::kBool)
MIRA_BINARY_TENSOR_FORMS(logical_or, kLogicalOr, at::kBool)
MIRA_BINARY_TENSOR_FORMS(logical_xor, kLogicalXor, at::kBool)

}  // namespace op
}  // namespace at_mira
