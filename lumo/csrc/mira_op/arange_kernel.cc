// arange: the size and every element follow the framework's own rule (bounds in the result's
// accumulate type, int64 counted exactly). The libmira ARange takes its bounds as 32-bit floats,
// so it runs where those are exact (integral results within +-2^24); every other range is
// computed on the host, as the framework computes it, and written to the device.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/RangeUtils.h>
#include <ATen/ops/arange.h>
#include <c10/core/Scalar.h>
#include <c10/core/TensorOptions.h>

#include <cmath>
#include <optional>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/base/creation.h"
#include "mira_op/op_scheme.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The element count of the range for a result of `dtype`, with the framework's own checks.
int64_t arange_size(const c10::Scalar& start, const c10::Scalar& end, const c10::Scalar& step,
                    c10::ScalarType dtype) {
  int64_t size = 0;
  AT_DISPATCH_ALL_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, "arange_nyx", [&] {
    size = at::native::compute_arange_size<scalar_t>(start, end, step);
  });
  return size;
}

// True when the libmira ARange computes exactly what the framework does: an integral result
// whose bounds and every element are integers of magnitude at most 2^24 (exact as floats and as
// the kernel's int).
bool kernel_is_exact(const c10::Scalar& start, const c10::Scalar& step, int64_t size,
                     c10::ScalarType dtype) {
  if (!c10::isIntegralType(dtype, /*includeBool=*/false) || size == 0) return false;
  constexpr int64_t kExact = int64_t{1} << 24;
  const int64_t first = start.to<int64_t>();
  const int64_t stride = step.to<int64_t>();
  if (stride == 0 || std::abs(first) > kExact || std::abs(stride) > kExact || size > kExact) {
    return false;
  }
  // The kernel counts its elements from (end - start) / step: the end it is given is the one
  // just past the last element, which must be exact too.
  return std::abs(first + stride * size) <= kExact;
}

void arange_out_nocheck(const c10::Scalar& start, const c10::Scalar& end,
                        const c10::Scalar& step, at::Tensor& out) {
  if (out.numel() == 0) return;
  if (!kernel_is_exact(start, step, out.numel(), out.scalar_type())) {
    out.copy_(at::arange(start, end, step, out.options().device(c10::kCPU)).view(out.sizes()));
    return;
  }
  // The integral bounds as the framework truncates them (start 0.5 of an int64 range is 0), and
  // the end that gives the kernel exactly out's element count.
  const int64_t first = start.to<int64_t>();
  const int64_t stride = step.to<int64_t>();
  const mira::ARangeOption option(static_cast<float>(first),
                                  static_cast<float>(first + stride * out.numel()),
                                  static_cast<float>(stride));
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& /*inputs*/,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::ARange>(option, outputs[0].option(), outputs[0].buffer());
  };
  op_scheme::Execute(body, {}, out);
}

}  // namespace

at::Tensor arange(const at::Scalar& start, const at::Scalar& end, const at::Scalar& step,
                  std::optional<at::ScalarType> dtype, std::optional<at::Layout> layout,
                  std::optional<at::Device> device, std::optional<bool> pin_memory) {
  if (!dtype.has_value()) {
    const bool integral =
        start.isIntegral(true) && end.isIntegral(true) && step.isIntegral(true);
    dtype = integral ? at::kLong : c10::typeMetaToScalarType(c10::get_default_dtype());
  }
  const c10::TensorOptions options =
      c10::TensorOptions().dtype(dtype).layout(layout).device(device).pinned_memory(pin_memory);
  at::Tensor result = native::TensorFactories::empty(
      {arange_size(start, end, step, *dtype)}, options);
  arange_out_nocheck(start, end, step, result);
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
  const int64_t size = arange_size(start, end, step, out.scalar_type());
  // As the framework: an out with the range's element count keeps its shape (the range fills it
  // in its logical order); any other is resized to one dimension, with a warning if it had
  // elements.
  if (out.numel() != size) {
    OpUtils::check_out_device(out);
    if (out.numel() > 0) {
      TORCH_WARN("The number of elements in the out tensor of shape ", out.sizes(), " is ",
                 out.numel(), " which does not match the computed number of elements ", size,
                 ". Note that this may occur as a result of rounding error. The out tensor will "
                 "be resized to a tensor of shape (",
                 size, ",).");
    }
    out.resize_({size});
  }
  return op_scheme::WriteThroughContiguous(
      out, [&](at::Tensor& target) { arange_out_nocheck(start, end, step, target); });
}

at::Tensor& arange_out(const at::Scalar& end, at::Tensor& out) {
  return arange_out(c10::Scalar(int64_t{0}), end, c10::Scalar(int64_t{1}), out);
}

}  // namespace op
}  // namespace at_mira
