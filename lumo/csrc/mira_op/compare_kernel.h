/*
 * Gives each element-wise comparison its set of entry points, with the work done once in the
 * compare functions. The macro's wrappers differ only in their name and the BinaryOption constant
 * they pass on. Functional forms allocate their result, while out and in-place forms both go
 * through Out, the in-place ones passing self as the output too. The macro must be expanded where
 * the name compare resolves, as it does inside at_mira::op.
 */
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>

#include "mira/kernel/base/elementwise_option.h"

// The element-wise comparisons share one shape: no promotion between the operands, a Bool result
// in the functional forms and the output's own dtype (1 or 0) in the out and in-place forms.
namespace at_mira {
namespace op {
namespace compare {

// The result takes the broadcast shape of both operands: [3, 1] against [4] gives [3, 4].
at::Tensor Functional(mira::BinaryOption::Type type, const at::Tensor& self,
                      const at::Tensor& other);
// Wraps the scalar as a tensor and calls the overload above.
at::Tensor Functional(mira::BinaryOption::Type type, const at::Tensor& self,
                      const c10::Scalar& other);
// The name in function is used by the device check, which runs first; sizes that do not broadcast
// are then refused before out is resized.
at::Tensor& Out(mira::BinaryOption::Type type, const at::Tensor& self, const at::Tensor& other,
                at::Tensor& out, const char* function);
// Sizes out as self, since a scalar never widens the shape.
at::Tensor& Out(mira::BinaryOption::Type type, const at::Tensor& self, const c10::Scalar& other,
                at::Tensor& out);

}  // namespace compare
}  // namespace op
}  // namespace at_mira

// The six entry points of one comparison NAME computing TYPE.
#define MIRA_COMPARE_OP(NAME, TYPE)                                                           \
  at::Tensor NAME(const at::Tensor& self, const at::Tensor& other) {                          \
    return compare::Functional(mira::BinaryOption::TYPE, self, other);                        \
  }                                                                                           \
  at::Tensor NAME(const at::Tensor& self, const c10::Scalar& other) {                         \
    return compare::Functional(mira::BinaryOption::TYPE, self, other);                        \
  }                                                                                           \
  at::Tensor& NAME##_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {  \
    return compare::Out(mira::BinaryOption::TYPE, self, other, out, #NAME "_out");            \
  }                                                                                           \
  at::Tensor& NAME##_out(const at::Tensor& self, const c10::Scalar& other, at::Tensor& out) { \
    return compare::Out(mira::BinaryOption::TYPE, self, other, out);                          \
  }                                                                                           \
  at::Tensor& NAME##_(at::Tensor& self, const at::Tensor& other) {                            \
    return compare::Out(mira::BinaryOption::TYPE, self, other, self, #NAME "_out");           \
  }                                                                                           \
  at::Tensor& NAME##_(at::Tensor& self, const c10::Scalar& other) {                           \
    return compare::Out(mira::BinaryOption::TYPE, self, other, self);                         \
  }
