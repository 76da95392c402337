// floor_divide: one libmira Binary (kFloorDiv) per call, through the shared operator scheme.
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>

#include "aten/mira_op_functions.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional divisor is tested first.
const op_scheme::BinarySpec kFloorDivideSpec = {mira::BinaryOption::kFloorDiv, 1.0f,
                                                op_scheme::HostScalarFirst::kOther,
                                                op_scheme::HostScalarLike::kOutOpmath};

// Operands that promote to Bool are refused, as the framework has no Bool floor division. The
// shapes (and an in-place output's) are refused first, as the framework does.
void check_not_bool(const at::Tensor& self, const at::Tensor& other,
                    const at::Tensor& out = at::Tensor()) {
  (void)op_scheme::BroadcastOutSizes(self, other, out);
  TORCH_CHECK_NOT_IMPLEMENTED(at::native::result_type(self, other) != at::kBool,
                              "\"floor_divide\" not implemented for 'Bool'");
}

}  // namespace

at::Tensor floor_divide(const at::Tensor& self, const at::Tensor& other) {
  check_not_bool(self, other);
  return op_scheme::PromotingFunctional(kFloorDivideSpec, self, other);
}

at::Tensor floor_divide(const at::Tensor& self, const c10::Scalar& other) {
  check_not_bool(self, op_scheme::WrapScalar(other));
  return op_scheme::ScalarFunctional(kFloorDivideSpec, self, other);
}

at::Tensor& floor_divide_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  OpUtils::check_memory_overlaps({self, other}, {out});
  check_not_bool(self, other, out);
  return op_scheme::PromotingOut(kFloorDivideSpec, self, other, out, "floor_divide_out");
}

at::Tensor& floor_divide_(at::Tensor& self, const at::Tensor& other) {
  return op::floor_divide_out(self, other, self);
}

at::Tensor& floor_divide_(at::Tensor& self, const c10::Scalar& other) {
  OpUtils::check_memory_overlaps({}, {self});
  check_not_bool(self, op_scheme::WrapScalar(other));
  return op_scheme::ScalarInplace(kFloorDivideSpec, self, other, "floor_divide_");
}

}  // namespace op
}  // namespace at_mira
