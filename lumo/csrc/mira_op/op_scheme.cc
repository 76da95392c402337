#include "mira_op/op_scheme.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ScalarOps.h>
#include <ATen/native/BinaryOps.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <c10/util/StringUtil.h>

#include <limits>
#include <vector>

#include "aten/scalar_helper.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/elementwise.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op_scheme {

at::Tensor& Execute(const MiraExecutor::SubmitFunc& body, std::initializer_list<at::Tensor> inputs,
                    at::Tensor& out) {
  MiraExecutor executor(body, /*allow_input_view=*/false, /*allow_output_view=*/false);
  for (const at::Tensor& input : inputs) executor.AddInputs(input);
  executor.AddOutputs(out);
  executor.Submit();
  return out;
}

at::Tensor& BinaryNocheckTensor(mira::BinaryOption::Type type, double alpha, const at::Tensor& in0,
                                const at::Tensor& in1, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [type, alpha](const mira::Queue& queue,
                                                const std::vector<MiraExecutorParam>& inputs,
                                                std::vector<MiraExecutorParam>& outputs) {
    mira::BinaryOption option(type, alpha);
    queue.Submit<mira::Binary>(option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                               inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
  };
  return Execute(body, {in0, in1}, out);
}

at::Tensor& WhereNocheck(const at::Tensor& condition, const at::Tensor& self,
                         const at::Tensor& other, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [](const mira::Queue& queue,
                                     const std::vector<MiraExecutorParam>& inputs,
                                     std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Where>(inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                              inputs[1].buffer(), inputs[2].option(), inputs[2].buffer(),
                              outputs[0].option(), outputs[0].buffer());
  };
  return Execute(body, {condition, self, other}, out);
}

namespace {

at::Tensor& RunSpec(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                    at::Tensor& out) {
  return spec.swap ? BinaryNocheckTensor(spec.type, spec.alpha, other, self, out)
                   : BinaryNocheckTensor(spec.type, spec.alpha, self, other, out);
}

// `operand` as the kernel reads it in `dtype`, on out's device. A host value becomes a device
// scalar converted straight from it, never through float; an out-of-range value wraps as the
// framework's own kernels wrap it (int8 - 300). A single-element device operand of another dtype
// is cast as the framework casts it: the kernel would compute in the promotion of both dtypes (a
// float scalar tensor with a half tensor in float, a long one with a uint8 tensor in long). An
// integral operand of a half or bfloat16 computation is rounded to it first, as the framework
// rounds it (70000 becomes inf, 2049 becomes 2048); the kernel would read it into float
// unrounded. Other operands take part in the promotion, so their dtypes already give the
// kernel's.
at::Tensor KernelOperand(const at::Tensor& operand, bool host, c10::ScalarType dtype,
                         const at::Tensor& out) {
  if (host) return HostScalarToDevice(operand, out, dtype);
  if (operand.scalar_type() == dtype) return operand;
  if (operand.numel() == 1) return operand.to(dtype);
  if (c10::isReducedFloatingType(dtype) &&
      c10::isIntegralType(operand.scalar_type(), /*includeBool=*/false)) {
    return operand.to(dtype);
  }
  return operand;
}

}  // namespace

at::Tensor& BinaryNocheck(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                          at::Tensor& out) {
  const bool self_host = OpUtils::IsCpuScalar(self);
  const bool other_host = OpUtils::IsCpuScalar(other);
  const bool take_self = self_host && (spec.first == HostScalarFirst::kSelf || !other_host);
  const bool take_other = other_host && !take_self;
  // The operands meet in the output's dtype, or in the promoted dtype of the two (a comparison
  // of an int tensor with 2.5 compares in float).
  const c10::ScalarType dtype = spec.like == HostScalarLike::kOtherOperand
                                    ? at::native::result_type(self, other)
                                    : out.scalar_type();
  const bool opmath_other = spec.like == HostScalarLike::kOutOpmath && other.numel() == 1 &&
                            c10::isReducedFloatingType(dtype);
  const at::Tensor in0 = KernelOperand(self, take_self, dtype, out);
  const at::Tensor in1 = KernelOperand(other, take_other, opmath_other ? at::kFloat : dtype, out);
  return RunSpec(spec, in0, in1, out);
}

at::Tensor HostScalarToDevice(const at::Tensor& host, const at::Tensor& device_like,
                              c10::ScalarType dtype) {
  return native::TensorFactories::scalar_tensor(host.to(dtype).item(),
                                                device_like.options().dtype(dtype));
}

at::Tensor WrapScalar(const c10::Scalar& value) { return at::native::wrapped_scalar_tensor(value); }

at::Tensor& WriteThroughContiguous(at::Tensor& out, const std::function<void(at::Tensor&)>& step) {
  if (OpUtils::IsClContiguous(out)) {
    step(out);
    return out;
  }
  at::Tensor tmp = OpUtils::CopyContiguous(out);
  step(tmp);
  OpUtils::FreshView(out, tmp);
  return out;
}

at::Tensor& WriteCasting(at::Tensor& out, c10::ScalarType dtype,
                         const std::function<void(at::Tensor&)>& step) {
  if (out.scalar_type() == dtype) {
    step(out);
    return out;
  }
  at::Tensor tmp = native::TensorFactories::empty(out.sizes(), out.options().dtype(dtype));
  step(tmp);
  out.copy_(tmp);
  return out;
}

at::Tensor EmptyBroadcast(const at::Tensor& self, const at::Tensor& other, c10::ScalarType dtype) {
  const at::Tensor& ref = OpUtils::IsCpuScalar(self) ? other : self;
  return native::TensorFactories::empty(at::infer_size(self.sizes(), other.sizes()),
                                        ref.options().dtype(dtype));
}

namespace {

// The spec and operands with the caller's alpha applied for a result of `dtype`.
struct Scaled {
  BinarySpec spec;
  at::Tensor self;
  at::Tensor other;
};

Scaled ApplyAlpha(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                  c10::ScalarType dtype) {
  Scaled scaled{spec, self, other};
  if (!spec.exact_alpha.has_value()) return scaled;
  const c10::Scalar& alpha = *spec.exact_alpha;
  at::native::alpha_check(dtype, alpha);
  // As the framework's kernels, alpha is converted to the result's dtype: refused when it does
  // not fit, and rounded first for half and bfloat16 (the kernel receives it as a float).
  scalar_helper::check_fits(alpha, dtype);
  if (spec.type == mira::BinaryOption::kSub && alpha.isIntegral(/*includeBool=*/false)) {
    // It subtracts by adding -alpha, which must fit as well (-(-128) does not fit int8).
    const int64_t a = alpha.toLong();
    scalar_helper::check_fits(a == std::numeric_limits<int64_t>::min()
                                  ? c10::Scalar(-static_cast<double>(a))
                                  : c10::Scalar(-a),
                              dtype);
  }
  if (dtype == at::kBool) {
    // Bool arithmetic takes alpha's truth: x || (y && alpha), whatever alpha's magnitude.
    scaled.spec.alpha = alpha.toBool() ? 1.0f : 0.0f;
    return scaled;
  }
  if (dtype == at::kHalf) scaled.spec.alpha = static_cast<float>(alpha.to<c10::Half>());
  if (dtype == at::kBFloat16) scaled.spec.alpha = static_cast<float>(alpha.to<c10::BFloat16>());
  if (dtype == at::kDouble) scaled.spec.alpha = alpha.to<double>();
  // The framework subtracts by adding -alpha times the operand, and an integral 0 negates to +0:
  // x - 0 * y is then x + 0 * y, so -0 - 0 * 1 gives +0. The kernel subtracts, so it takes -0.
  if (spec.type == mira::BinaryOption::kSub && alpha.isIntegral(/*includeBool=*/true) &&
      alpha.toLong() == 0) {
    scaled.spec.alpha = -0.0;
  }
  // The kernel fuses alpha times the operand into the sum (as the framework does): a double
  // result takes alpha as the framework's double, unrounded (inf + 2147483647 * -DBL_MAX is inf,
  // where the product alone would overflow). Other dtypes take it through a float; an alpha that
  // float cannot hold (an integer's 2^40 + 1) is applied by a multiplication first.
  if (dtype == at::kDouble || scalar_helper::exact_through_float(alpha, dtype)) return scaled;
  at::Tensor& operand = spec.swap ? scaled.self : scaled.other;
  // A wrapped number stays one through to() and would multiply in the default float dtype (a
  // double result's 2.0 * 1e300 would overflow): a plain copy multiplies in `dtype`.
  const at::Tensor typed = operand.to(dtype);
  const bool wrapped = typed.unsafeGetTensorImpl()->is_wrapped_number();
  operand = at::mul(wrapped ? typed.clone() : typed, alpha);
  scaled.spec.alpha = 1.0f;
  return scaled;
}

}  // namespace

at::Tensor PromotingFunctional(const BinarySpec& spec, const at::Tensor& self,
                               const at::Tensor& other) {
  const c10::ScalarType dtype = at::native::result_type(self, other);
  at::Tensor out = EmptyBroadcast(self, other, dtype);
  const Scaled scaled = ApplyAlpha(spec, self, other, dtype);
  BinaryNocheck(scaled.spec, scaled.self, scaled.other, out);
  return out;
}

at::Tensor ScalarFunctional(const BinarySpec& spec, const at::Tensor& self,
                            const c10::Scalar& other) {
  return PromotingFunctional(spec, self, WrapScalar(other));
}

at::Tensor& PromotingOut(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                         at::Tensor& out, const char* function) {
  // An overlapping out is refused before the shapes, as the framework's iterator does; every
  // refusal (the cast, the alpha) before out is resized.
  OpUtils::check_memory_overlaps({self, other}, {out});
  std::vector<int64_t> shape = BroadcastOutSizes(self, other, out);
  const c10::ScalarType dtype = at::native::result_type(self, other);
  CheckCanCast(dtype, out.scalar_type(), function);
  const Scaled scaled = ApplyAlpha(spec, self, other, dtype);
  OpUtils::check_and_resize_out({self, other}, out, out, shape);
  return WriteCasting(out, dtype, [&](at::Tensor& result) {
    WriteThroughContiguous(result, [&](at::Tensor& target) {
      BinaryNocheck(scaled.spec, scaled.self, scaled.other, target);
    });
  });
}

at::Tensor& ScalarInplace(const BinarySpec& spec, at::Tensor& self, const c10::Scalar& other,
                          const char* function) {
  return PromotingOut(spec, self, WrapScalar(other), self, function);
}

std::vector<int64_t> BroadcastOutSizes(const at::Tensor& self, const at::Tensor& other,
                                       const at::Tensor& out) {
  std::vector<int64_t> shape = at::infer_size(self.sizes(), other.sizes());
  TORCH_CHECK(!(out.is_same(self) || out.is_same(other)) || out.sizes().equals(shape),
              "output with shape ", out.sizes(), " doesn't match the broadcast shape ",
              c10::IntArrayRef(shape));
  return shape;
}

void CheckCanCast(c10::ScalarType from, c10::ScalarType to, const char* function) {
  if (c10::canCast(from, to)) return;
  c10::detail::torchCheckFail(
      function, __FILE__, __LINE__,
      c10::str("result type ", from, " can't be cast to the desired output type ", to));
}

void CheckSameDevice(const at::Tensor& self, const at::Tensor& other, const char* function) {
  if (self.device() == other.device()) return;
  c10::detail::torchCheckFail(
      function, __FILE__, __LINE__,
      c10::str("Expected all tensors to be on the same device, but found at least two devices, ",
               self.device(), " and ", other.device()));
}

}  // namespace op_scheme
}  // namespace at_mira
