// rsub: other - alpha x self, the subtraction with its operands exchanged.
#include <ATen/native/BinaryOps.h>

#include "aten/mira_op_functions.h"
#include "aten/scalar_helper.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// Subtracts a scaled self from other through the shared operator scheme. Both overloads refuse
// Bool operands, then pass self and other in call order; the swap flag in this record is what
// reverses them, so self 2, other 10 and alpha 3 give 4.
op_scheme::BinarySpec rsub_spec(const c10::Scalar& alpha) {
  return {mira::BinaryOption::kSub, scalar_helper::float_record(alpha),
          op_scheme::HostScalarFirst::kSelf, op_scheme::HostScalarLike::kOut,
          /*swap=*/true, alpha};
}

}  // namespace

at::Tensor rsub(const at::Tensor& self, const at::Tensor& other, const c10::Scalar& alpha) {
  at::native::sub_check(other, self);
  return op_scheme::PromotingFunctional(rsub_spec(alpha), self, other);
}

at::Tensor rsub(const at::Tensor& self, const c10::Scalar& other, const c10::Scalar& alpha) {
  at::native::sub_check(self, other);
  return op_scheme::ScalarFunctional(rsub_spec(alpha), self, other);
}

}  // namespace op
}  // namespace at_mira
