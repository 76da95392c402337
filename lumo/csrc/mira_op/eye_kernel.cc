// eye: one libmira Eye writing the n x m identity pattern.
#include <ATen/core/Tensor.h>
#include <c10/core/TensorOptions.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/creation.h"
#include "mira_op/op_scheme.h"

namespace at_mira {
namespace op {
namespace {

// Writes an n x m matrix with ones on the main diagonal and zeros elsewhere, so 2 x 3 gives ones
// at (0,0) and (1,1). The allocating entry points build a result from the caller's options, the
// out ones check and resize the caller's tensor, and both end in this helper, which expects out to
// be n x m already.
at::Tensor& eye_out_nocheck(int64_t n, int64_t m, at::Tensor& out) {
  // A Bool identity has the bytes of a Byte one: the kernel writes it through a Byte view.
  if (out.scalar_type() == at::kBool) {
    // The view shares out's storage, so filling it fills out; its dtype is Byte, so the call below
    // recurses only once.
    at::Tensor bytes = out.view(at::kByte);
    eye_out_nocheck(n, m, bytes);
    return out;
  }
  const mira::EyeOption option(static_cast<int32_t>(n), static_cast<int32_t>(m));
  // The body holds option by reference, so it has to run before this function returns.
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& /*inputs*/,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Eye>(option, outputs[0].option(), outputs[0].buffer());
  };
  // The input list is empty because the pattern depends only on n and m.
  return op_scheme::Execute(body, {}, out);
}

}  // namespace

at::Tensor eye(int64_t n, int64_t m, std::optional<at::ScalarType> dtype,
               std::optional<at::Layout> layout, std::optional<at::Device> device,
               std::optional<bool> pin_memory) {
  const c10::TensorOptions options = c10::TensorOptions()
                                         .dtype(dtype)
                                         .layout(layout)
                                         .device(c10::device_or_default(device))
                                         .pinned_memory(pin_memory);
  at::Tensor result = native::TensorFactories::empty({n, m}, options);
  return eye_out_nocheck(n, m, result);
}

at::Tensor eye(int64_t n, std::optional<at::ScalarType> dtype, std::optional<at::Layout> layout,
               std::optional<at::Device> device, std::optional<bool> pin_memory) {
  return eye(n, n, dtype, layout, device, pin_memory);
}

at::Tensor& eye_out(int64_t n, int64_t m, at::Tensor& out) {
  // Both sizes are checked before resize_, so a negative one leaves out untouched.
  TORCH_CHECK(n >= 0, "n must be greater or equal to 0, got ", n);
  TORCH_CHECK(m >= 0, "m must be greater or equal to 0, got ", m);
  out.resize_({n, m});
  return eye_out_nocheck(n, m, out);
}

at::Tensor& eye_out(int64_t n, at::Tensor& out) { return eye_out(n, n, out); }

}  // namespace op
}  // namespace at_mira
