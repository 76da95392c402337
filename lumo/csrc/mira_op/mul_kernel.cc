// Multiplication: one libmira Binary (kMul) per call, through the shared operator scheme.
#include "aten/mira_op_functions.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional self is tested first, so when both operands are host scalars self
// becomes the device scalar. The factor 1.0 has no caller's alpha behind it, so exact_alpha stays
// unset and ApplyAlpha returns the operands unchanged.
op_scheme::BinarySpec mul_spec() {
  return {mira::BinaryOption::kMul, 1.0f, op_scheme::HostScalarFirst::kSelf,
          op_scheme::HostScalarLike::kOutOpmath};
}

}  // namespace

at::Tensor mul(const at::Tensor& self, const at::Tensor& other) {
  return op_scheme::PromotingFunctional(mul_spec(), self, other);
}

at::Tensor mul(const at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarFunctional(mul_spec(), self, other);
}

at::Tensor& mul_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  return op_scheme::PromotingOut(mul_spec(), self, other, out, "mul_out");
}

// With self as out, the broadcast shape must equal self's own: (2, 3) times (3) works, while (3)
// times (2, 3) is refused.
at::Tensor& mul_(at::Tensor& self, const at::Tensor& other) {
  return op::mul_out(self, other, self);
}

at::Tensor& mul_(at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarInplace(mul_spec(), self, other, "mul_");
}

}  // namespace op
}  // namespace at_mira
