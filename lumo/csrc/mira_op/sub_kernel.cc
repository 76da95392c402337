// Subtraction: one libmira Binary (kSub) per call, through the shared operator scheme.
#include <ATen/native/BinaryOps.h>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

op_scheme::BinarySpec sub_spec(const c10::Scalar& alpha) {
  return {mira::BinaryOption::kSub, scalar_helper::float_record(alpha),
          op_scheme::HostScalarFirst::kSelf, op_scheme::HostScalarLike::kOut,
          /*swap=*/false, alpha};
}

}  // namespace

// Every form refuses Bool operands first, as the framework does (`^` or `~` is meant).
at::Tensor sub(const at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha) {
  at::native::sub_check(self, other);
  return op_scheme::PromotingFunctional(sub_spec(alpha), self, other);
}

at::Tensor sub(const at::Tensor& self, const c10::Scalar& other, const c10::Scalar& alpha) {
  at::native::sub_check(self, other);
  return op_scheme::ScalarFunctional(sub_spec(alpha), self, other);
}

at::Tensor& sub_out(const at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha,
                    at::Tensor& out) {
  at::native::sub_check(self, other);
  return op_scheme::PromotingOut(sub_spec(alpha), self, other, out, "sub_out");
}

at::Tensor& sub_(at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha) {
  return op::sub_out(self, other, alpha, self);
}

at::Tensor& sub_(at::Tensor& self, const c10::Scalar& other, const c10::Scalar& alpha) {
  at::native::sub_check(self, other);
  return op_scheme::ScalarInplace(sub_spec(alpha), self, other, "sub_");
}

}  // namespace op
}  // namespace at_mira
