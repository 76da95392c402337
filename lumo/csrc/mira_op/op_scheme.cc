#include "mira_op/op_scheme.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ops/result_type_native.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include <vector>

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

at::Tensor& BinaryNocheckTensor(mira::BinaryOption::Type type, float alpha, const at::Tensor& in0,
                                const at::Tensor& in1, at::Tensor& out) {
  MiraExecutor::SubmitFunc body = [type, alpha](const mira::Queue& queue,
                                                const std::vector<MiraExecutorParam>& inputs,
                                                std::vector<MiraExecutorParam>& outputs) {
    mira::BinaryOption option(type, alpha);
    queue.Submit<mira::Binary>(option, inputs[0].option(), inputs[0].buffer(), inputs[1].option(),
                               inputs[1].buffer(), outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  return Execute(body, {in0, in1}, out);
}

namespace {

at::Tensor& RunSpec(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                    at::Tensor& out) {
  return spec.swap ? BinaryNocheckTensor(spec.type, spec.alpha, other, self, out)
                   : BinaryNocheckTensor(spec.type, spec.alpha, self, other, out);
}

}  // namespace

at::Tensor& BinaryNocheck(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                          at::Tensor& out) {
  const bool self_host = OpUtils::IsCpuScalar(self);
  const bool other_host = OpUtils::IsCpuScalar(other);
  const bool take_self = self_host && (spec.first == HostScalarFirst::kSelf || !other_host);
  if (take_self) {
    const at::Tensor& like = spec.like == HostScalarLike::kOut ? out : other;
    at::Tensor scalar = native::TensorFactories::scalar_tensor_like(self.item(), like);
    return RunSpec(spec, scalar, other, out);
  }
  if (other_host) {
    const at::Tensor& like = spec.like == HostScalarLike::kOut ? out : self;
    return BinaryNocheck(spec, self, other.item(), like, out);
  }
  return RunSpec(spec, self, other, out);
}

at::Tensor& BinaryNocheck(const BinarySpec& spec, const at::Tensor& self, const c10::Scalar& other,
                          const at::Tensor& like, at::Tensor& out) {
  at::Tensor scalar = native::TensorFactories::scalar_tensor_like(other, like);
  return RunSpec(spec, self, scalar, out);
}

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

at::Tensor EmptyBroadcast(const at::Tensor& self, const at::Tensor& other, c10::ScalarType dtype) {
  const at::Tensor& ref = OpUtils::IsCpuScalar(self) ? other : self;
  return native::TensorFactories::empty(at::infer_size(self.sizes(), other.sizes()),
                                        ref.options().dtype(dtype));
}

at::Tensor PromotingFunctional(const BinarySpec& spec, const at::Tensor& self,
                               const at::Tensor& other) {
  at::Tensor out = EmptyBroadcast(self, other, at::native::result_type(self, other));
  BinaryNocheck(spec, self, other, out);
  return out;
}

at::Tensor ScalarFunctional(const BinarySpec& spec, const at::Tensor& self,
                            const c10::Scalar& other) {
  at::Tensor out = native::TensorFactories::empty_like(self);
  BinaryNocheck(spec, self, other, out, out);
  return out;
}

at::Tensor& PromotingOut(const BinarySpec& spec, const at::Tensor& self, const at::Tensor& other,
                         at::Tensor& out, const char* function) {
  std::vector<int64_t> shape = at::infer_size(self.sizes(), other.sizes());
  OpUtils::check_and_resize_out({self, other}, out, out, shape);
  CheckCanCast(at::native::result_type(self, other), out.scalar_type(), function);
  return WriteThroughContiguous(
      out, [&](at::Tensor& target) { BinaryNocheck(spec, self, other, target); });
}

at::Tensor& ScalarInplace(const BinarySpec& spec, at::Tensor& self, const c10::Scalar& other) {
  return WriteThroughContiguous(
      self, [&](at::Tensor& target) { BinaryNocheck(spec, target, other, target, target); });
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
