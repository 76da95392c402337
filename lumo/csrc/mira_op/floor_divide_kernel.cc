// floor_divide: one libmira Binary (kFloorDiv) per call, through the shared operator scheme.
#include "aten/mira_op_functions.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// A host zero-dimensional divisor is tested first.
const op_scheme::BinarySpec kFloorDivideSpec = {mira::BinaryOption::kFloorDiv, 1.0f,
                                                op_scheme::HostScalarFirst::kOther,
                                                op_scheme::HostScalarLike::kOutOpmath};

}  // namespace

at::Tensor floor_divide(const at::Tensor& self, const at::Tensor& other) {
  return op_scheme::PromotingFunctional(kFloorDivideSpec, self, other);
}

at::Tensor floor_divide(const at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarFunctional(kFloorDivideSpec, self, other);
}

at::Tensor& floor_divide_out(const at::Tensor& self, const at::Tensor& other, at::Tensor& out) {
  return op_scheme::PromotingOut(kFloorDivideSpec, self, other, out, "floor_divide_out");
}

at::Tensor& floor_divide_(at::Tensor& self, const at::Tensor& other) {
  return op::floor_divide_out(self, other, self);
}

at::Tensor& floor_divide_(at::Tensor& self, const c10::Scalar& other) {
  return op_scheme::ScalarInplace(kFloorDivideSpec, self, other, "floor_divide_");
}

}  // namespace op
}  // namespace at_mira
