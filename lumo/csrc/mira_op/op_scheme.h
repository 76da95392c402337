#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "mira/kernel/base/elementwise_option.h"

// The steps that every element-wise operator family shares: running one body through the
// executor, the host zero-dimensional operands, the non-contiguous output path and the checks of
// the out forms.
namespace at_mira {
namespace op_scheme {

// Builds an executor with both view flags false, adds `inputs` in order and `out`, and submits
// `body`. Returns `out`.
at::Tensor& Execute(const MiraExecutor::SubmitFunc& body, std::initializer_list<at::Tensor> inputs,
                    at::Tensor& out);

// One libmira Binary from inputs (in0, in1) into `out`, both device tensors; returns once
// queued.
at::Tensor& BinaryNocheckTensor(mira::BinaryOption::Type type, double alpha, const at::Tensor& in0,
                                const at::Tensor& in1, at::Tensor& out);

// One libmira Where (condition ? self : other) into `out`, all device tensors, self and other of
// out's dtype; returns once queued.
at::Tensor& WhereNocheck(const at::Tensor& condition, const at::Tensor& self,
                         const at::Tensor& other, at::Tensor& out);

// How a binary family treats a host zero-dimensional operand: which operand it tests first, and
// whose dtype the scalar takes on the device (the output's, or the other operand's). kOutOpmath
// is kOut, except that a single-element `other` of a half or bfloat16 output is read in float:
// the framework's multiplication and divisions take such a multiplier or divisor as a float
// scalar and round only the result.
enum class HostScalarFirst { kSelf, kOther };
enum class HostScalarLike { kOut, kOutOpmath, kOtherOperand };

struct BinarySpec {
  mira::BinaryOption::Type type;
  double alpha;
  HostScalarFirst first;
  HostScalarLike like;
  // The kernel receives (other, self): rsub.
  bool swap = false;
  // The alpha the caller gave (add, sub, rsub): checked against the result's dtype, and applied
  // by a multiplication in that dtype first when the kernel's factor (a float, or a double for a
  // double result) would not hold it exactly.
  std::optional<c10::Scalar> exact_alpha = std::nullopt;
};

// The check-free step with two tensor operands: a host zero-dimensional operand becomes a device
// scalar tensor in its own position, a single-element device operand of another dtype is cast,
// then the Binary runs.
at::Tensor& BinaryNocheck(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                          at::Tensor& out);

// A host zero-dimensional tensor's value as a device scalar tensor of `dtype` on `device_like`'s
// device. Converted on the host (an out-of-range value wraps, a large double gives a half inf, as
// the framework converts a number operand) and filled in, so nothing waits for the device.
at::Tensor HostScalarToDevice(const at::Tensor& host, const at::Tensor& device_like,
                              c10::ScalarType dtype);

// A Scalar operand as the framework sees it: a host zero-dimensional wrapped number, which takes
// part in type promotion as a Python number does.
at::Tensor WrapScalar(const c10::Scalar& value);

// Runs `step` on `out` when it is CL-contiguous, else on a contiguous copy of it (holding its
// current values) that is then written back through out's own strides. Returns `out`.
at::Tensor& WriteThroughContiguous(at::Tensor& out, const std::function<void(at::Tensor&)>& step);

// Runs `step` on a target of `dtype` with out's sizes: out itself when it has that dtype, else a
// temporary whose values are then cast into out, as the framework writes a result into an output
// of another dtype. Returns `out`.
at::Tensor& WriteCasting(at::Tensor& out, c10::ScalarType dtype,
                         const std::function<void(at::Tensor&)>& step);

// A new device tensor of the broadcast sizes of self and other, with `dtype`, on the device of
// the operand that is not a host zero-dimensional tensor.
at::Tensor EmptyBroadcast(const at::Tensor& self, const at::Tensor& other, c10::ScalarType dtype);

// The forms of the promoting arithmetic families (add, sub, rsub, mul, floor_divide).
// Functional: broadcast sizes, the promoted dtype.
at::Tensor PromotingFunctional(const BinarySpec& spec, const at::Tensor& self,
                               const at::Tensor& other);
// Functional with a Scalar: the framework's promotion of self and the wrapped scalar.
at::Tensor ScalarFunctional(const BinarySpec& spec, const at::Tensor& self,
                            const c10::Scalar& other);
// Out: resized to the broadcast sizes, its dtype kept, then the cast check named `function`; the
// result is computed in the promoted dtype and cast into out.
at::Tensor& PromotingOut(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                         at::Tensor& out, const char* function);
// In place with a Scalar: the out form into self (a promoted dtype self cannot hold is refused as
// from `function`); a non-contiguous self goes through a contiguous copy.
at::Tensor& ScalarInplace(const BinarySpec& spec, at::Tensor& self, const c10::Scalar& other,
                          const char* function);

// The sizes self and other broadcast to, refused in the framework iterator's order: sizes that do
// not broadcast, then an out that is also an operand (in place) without those sizes. Before any
// dtype check.
std::vector<int64_t> BroadcastOutSizes(const at::Tensor& self, const at::Tensor& other,
                                       const at::Tensor& out);

// "result type <from> can't be cast to the desired output type <to>", raised as from `function`.
void CheckCanCast(c10::ScalarType from, c10::ScalarType to, const char* function);

// "Expected all tensors to be on the same device, but found at least two devices, ..."
void CheckSameDevice(const at::Tensor& self, const at::Tensor& other, const char* function);

}  // namespace op_scheme
}  // namespace at_mira
