// Addition: one libmira Binary (kAdd) per call, through the shared operator scheme.
#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// Describes self + alpha * other. Only other is scaled, so the operands can't trade places: self
// 2, other 3 and alpha 10 give 32, but 23 the other way round. Alpha is carried twice, once
// through float_record and once as the unchanged Scalar.
op_scheme::BinarySpec add_spec(const c10::Scalar& alpha) {
  return {mira::BinaryOption::kAdd, scalar_helper::float_record(alpha),
          op_scheme::HostScalarFirst::kSelf, op_scheme::HostScalarLike::kOut,
          /*swap=*/false, alpha};
}

}  // namespace

at::Tensor add(const at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha) {
  return op_scheme::PromotingFunctional(add_spec(alpha), self, other);
}

at::Tensor add(const at::Tensor& self, const c10::Scalar& other, const c10::Scalar& alpha) {
  return op_scheme::ScalarFunctional(add_spec(alpha), self, other);
}

at::Tensor& add_out(const at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha,
                    at::Tensor& out) {
  return op_scheme::PromotingOut(add_spec(alpha), self, other, out, "add_out");
}

at::Tensor& add_(at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha) {
  // Passing self as out too makes the in-place form follow the out form's checks, under the name
  // "add_out".
  return op::add_out(self, other, alpha, self);
}

at::Tensor& add_(at::Tensor& self, const c10::Scalar& other, const c10::Scalar& alpha) {
  return op_scheme::ScalarInplace(add_spec(alpha), self, other, "add_");
}

}  // namespace op
}  // namespace at_mira
