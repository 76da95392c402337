// bitwise_and/or/xor and logical_and/or/xor: one libmira Binary per call. Bitwise operands
// reach the kernel in their promoted dtype; logical ones in their own dtypes, with a Bool result.
#include <ATen/ExpandUtils.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>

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

// The operand whose options a Tensor form's output takes.
const at::Tensor& template_operand(const at::Tensor& self, const at::Tensor& other) {
  return OpUtils::IsCpuScalar(self) ? other : self;
}

// Only integral and Bool values have bits to combine.
void check_bitwise_type(c10::ScalarType dtype, const char* name) {
  TORCH_CHECK_NOT_IMPLEMENTED(c10::isIntegralType(dtype, /*includeBool=*/true), "\"", name,
                              "\" not implemented for '", c10::toString(dtype), "'");
}

// A device operand in `dtype`; a host zero-dimensional one is converted by the binary step.
at::Tensor in_dtype(const at::Tensor& t, c10::ScalarType dtype) {
  return OpUtils::IsCpuScalar(t) || t.scalar_type() == dtype ? t : t.to(dtype);
}

// The operands promoted as the framework promotes them (a Bool tensor and an integer give Long),
// the result cast into any output dtype that can hold it.
template <mira::BinaryOption::Type Type>
at::Tensor& bitwise_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out,
                        const char* name) {
  op_scheme::CheckSameDevice(template_operand(self, other), out, name);
  const c10::ScalarType dtype = at::native::result_type(self, other);
  OpUtils::check_and_resize_cast_out({self, other}, out, dtype,
                                     at::infer_size(self.sizes(), other.sizes()));
  check_bitwise_type(dtype, name);
  return op_scheme::WriteCasting(out, dtype, [&](at::Tensor& target) {
    bitwise_binary_out_nocheck<Type>(in_dtype(self, dtype), in_dtype(other, dtype), target);
  });
}

template <mira::BinaryOption::Type Type>
at::Tensor bitwise_functional(const at::Tensor& self, const at::Tensor& other, const char* name) {
  const c10::ScalarType dtype = at::native::result_type(self, other);
  // Shapes that do not broadcast are refused before the dtype.
  at::infer_size(self.sizes(), other.sizes());
  check_bitwise_type(dtype, name);
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, dtype);
  return bitwise_binary_out_nocheck<Type>(in_dtype(self, dtype), in_dtype(other, dtype), out);
}

// Logical results are truth values, cast into an output of any dtype.
template <mira::BinaryOption::Type Type>
at::Tensor logical_functional(const at::Tensor& self, const at::Tensor& other) {
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, at::kBool);
  return bitwise_binary_out_nocheck<Type>(self, other, out);
}

template <mira::BinaryOption::Type Type>
at::Tensor& logical_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  op_scheme::CheckSameDevice(template_operand(self, other), out, "logical_out");
  OpUtils::check_and_resize_out({self, other}, out, out,
                                at::infer_size(self.sizes(), other.sizes()));
  return op_scheme::WriteCasting(out, at::kBool, [&](at::Tensor& target) {
    bitwise_binary_out_nocheck<Type>(self, other, target);
  });
}

}  // namespace

// Bitwise: the operands promoted; the Scalar forms as wrapped numbers.
#define MIRA_BITWISE_OP(NAME, TYPE)                                                           \
  at::Tensor NAME(const at::Tensor& self, const at::Tensor& other) {                          \
    return bitwise_functional<mira::BinaryOption::TYPE>(self, other, #NAME);                  \
  }                                                                                           \
  at::Tensor& NAME##_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {  \
    return bitwise_out<mira::BinaryOption::TYPE>(self, other, out, #NAME);                    \
  }                                                                                           \
  at::Tensor& NAME##_(at::Tensor& self, const at::Tensor& other) {                            \
    return op::NAME##_out(self, other, self);                                                 \
  }                                                                                           \
  at::Tensor NAME(const at::Tensor& self, const c10::Scalar& other) {                         \
    return op::NAME(self, op_scheme::WrapScalar(other));                                      \
  }                                                                                           \
  at::Tensor& NAME##_out(const at::Tensor& self, const c10::Scalar& other, at::Tensor& out) { \
    return op::NAME##_out(self, op_scheme::WrapScalar(other), out);                           \
  }                                                                                           \
  at::Tensor& NAME##_(at::Tensor& self, const c10::Scalar& other) {                           \
    return op::NAME##_out(self, op_scheme::WrapScalar(other), self);                          \
  }

MIRA_BITWISE_OP(bitwise_and, kBitwiseAnd)
MIRA_BITWISE_OP(bitwise_or, kBitwiseOr)
MIRA_BITWISE_OP(bitwise_xor, kBitwiseXor)

// The logical forms bound by the dispatcher: a Bool result in the functional form.
#define MIRA_LOGICAL_OP(NAME, TYPE)                                                          \
  at::Tensor NAME(const at::Tensor& self, const at::Tensor& other) {                         \
    return logical_functional<mira::BinaryOption::TYPE>(self, other);                        \
  }                                                                                          \
  at::Tensor& NAME##_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) { \
    return logical_out<mira::BinaryOption::TYPE>(self, other, out);                          \
  }                                                                                          \
  at::Tensor& NAME##_(at::Tensor& self, const at::Tensor& other) {                           \
    return op::NAME##_out(self, other, self);                                                \
  }

MIRA_LOGICAL_OP(logical_and, kLogicalAnd)
MIRA_LOGICAL_OP(logical_or, kLogicalOr)
MIRA_LOGICAL_OP(logical_xor, kLogicalXor)

}  // namespace op
}  // namespace at_mira
