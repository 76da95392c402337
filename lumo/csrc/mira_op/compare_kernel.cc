#include "mira_op/compare_kernel.h"

#include <ATen/ExpandUtils.h>

#include <vector>

#include "aten/tensor_helper.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace compare {
namespace {

// A host zero-dimensional self is tested first; a host scalar takes the other operand's dtype.
op_scheme::BinarySpec Spec(mira::BinaryOption::Type type) {
  return {type, 1.0f, op_scheme::HostScalarFirst::kSelf, op_scheme::HostScalarLike::kOtherOperand};
}

// As in the functional forms, a host zero-dimensional operand goes with out's device; any other
// operand must be on it.
void CheckDevices(const at::Tensor& self, const at::Tensor& other, const at::Tensor& out,
                  const char* function) {
  for (const at::Tensor* operand : {&self, &other}) {
    if (!OpUtils::IsCpuScalar(*operand)) op_scheme::CheckSameDevice(out, *operand, function);
  }
}

}  // namespace

at::Tensor Functional(mira::BinaryOption::Type type, const at::Tensor& self,
                      const at::Tensor& other) {
  at::Tensor out = op_scheme::EmptyBroadcast(self, other, at::kBool);
  op_scheme::BinaryNocheck(Spec(type), self, other, out);
  return out;
}

at::Tensor Functional(mira::BinaryOption::Type type, const at::Tensor& self,
                      const c10::Scalar& other) {
  return Functional(type, self, op_scheme::WrapScalar(other));
}

at::Tensor& Out(mira::BinaryOption::Type type, const at::Tensor& self, const at::Tensor& other,
                at::Tensor& out, const char* function) {
  CheckDevices(self, other, out, function);
  std::vector<int64_t> shape = at::infer_size(self.sizes(), other.sizes());
  OpUtils::check_and_resize_out({self, other}, out, out, shape);
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { op_scheme::BinaryNocheck(Spec(type), self, other, target); });
}

at::Tensor& Out(mira::BinaryOption::Type type, const at::Tensor& self, const c10::Scalar& other,
                at::Tensor& out) {
  OpUtils::check_and_resize_out({self}, out, out, self.sizes());
  return op_scheme::WriteThroughContiguous(out, [&](at::Tensor& target) {
    // In place, target may be a contiguous copy of self: it holds self's values.
    const at::Tensor& input = out.is_same(self) ? target : self;
    op_scheme::BinaryNocheck(Spec(type), input, op_scheme::WrapScalar(other), target);
  });
}

}  // namespace compare
}  // namespace op
}  // namespace at_mira
