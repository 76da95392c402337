// arange: one libmira ARange; start, end and step reach the kernel as 32-bit floats whatever the
// output dtype.
#include <ATen/core/Tensor.h>
#include <ATen/ops/resize.h>
#include <c10/core/Scalar.h>
#include <c10/core/TensorOptions.h>

#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/creation.h"
#include "mira_op/op_infer.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

void check_arange(const c10::Scalar& start, const c10::Scalar& end, const c10::Scalar& step) {
  const float start_value = start.to<float>();
  const float end_value = end.to<float>();
  const float step_value = step.to<float>();
  TORCH_CHECK(step_value != 0, "step must be nonzero");
  TORCH_CHECK((step_value > 0 && end_value >= start_value) ||
                  (step_value < 0 && end_value <= start_value),
              "upper bound and larger bound inconsistent with step sign");
}

void arange_out_nocheck(const c10::Scalar& start, const c10::Scalar& end,
                        const c10::Scalar& step, at::Tensor& out) {
  const mira::ARangeOption option(start.to<float>(), end.to<float>(), step.to<float>());
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& /*inputs*/,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::ARange>(option, outputs[0].option(), outputs[0].buffer());
    queue.Wait();
  };
  op_scheme::Execute(body, {}, out);
}

}  // namespace

at::Tensor arange(const at::Scalar& start, const at::Scalar& end, const at::Scalar& step,
                  std::optional<at::ScalarType> dtype, std::optional<at::Layout> layout,
                  std::optional<at::Device> device, std::optional<bool> pin_memory) {
  check_arange(start, end, step);
  if (!dtype.has_value() && start.isIntegral(true) && end.isIntegral(true) &&
      step.isIntegral(true)) {
    dtype = at::kLong;
  }
  const c10::TensorOptions options =
      c10::TensorOptions().dtype(dtype).layout(layout).device(device).pinned_memory(pin_memory);
  at::Tensor result =
      native::TensorFactories::empty(OpInfer::SizeARange(start, end, step), options);
  const float start_value = start.to<float>();
  const float end_value = end.to<float>();
  // An empty range launches nothing; NaN bounds count as different.
  if (!(start_value == end_value)) arange_out_nocheck(start, end, step, result);
  return result;
}

at::Tensor arange(const at::Scalar& start, const at::Scalar& end,
                  std::optional<at::ScalarType> dtype, std::optional<at::Layout> layout,
                  std::optional<at::Device> device, std::optional<bool> pin_memory) {
  return arange(start, end, c10::Scalar(int64_t{1}), dtype, layout, device, pin_memory);
}

at::Tensor arange(const at::Scalar& end, std::optional<at::ScalarType> dtype,
                  std::optional<at::Layout> layout, std::optional<at::Device> device,
                  std::optional<bool> pin_memory) {
  return arange(c10::Scalar(int64_t{0}), end, dtype, layout, device, pin_memory);
}

at::Tensor& arange_out(const at::Scalar& start, const at::Scalar& end, const at::Scalar& step,
                       at::Tensor& out) {
  check_arange(start, end, step);
  out.resize_(OpInfer::SizeARange(start, end, step));
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { arange_out_nocheck(start, end, step, target); });
}

at::Tensor& arange_out(const at::Scalar& end, at::Tensor& out) {
  return arange_out(c10::Scalar(int64_t{0}), end, c10::Scalar(int64_t{1}), out);
}

}  // namespace op
}  // namespace at_mira
