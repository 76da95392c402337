// zeros: a device factory followed by zero_.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty_like.h>
#include <c10/core/TensorOptions.h>

#include <optional>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"

namespace at_mira {
namespace op {

at::Tensor zeros(at::IntArrayRef size, std::optional<at::ScalarType> dtype,
                 std::optional<at::Layout> layout, std::optional<at::Device> device,
                 std::optional<bool> pin_memory) {
  // An absent argument stays unset in the options, so the factory applies its default for it.
  const c10::TensorOptions options =
      c10::TensorOptions().dtype(dtype).layout(layout).device(device).pinned_memory(pin_memory);
  // The factory's memory is uninitialized, so the result holds no defined values until zero_ has
  // run.
  at::Tensor result = native::TensorFactories::empty(size, options);
  return result.zero_();
}

// Only the sizes of `out` change: it keeps its own dtype and device, and zero_ fills it after the
// resize so that newly grown elements are covered too.
at::Tensor& zeros_out(at::IntArrayRef size, at::Tensor& out) {
  out.resize_(size);
  return out.zero_();
}

at::Tensor zeros_like(const at::Tensor& self, std::optional<at::ScalarType> dtype,
                      std::optional<at::Layout> layout, std::optional<at::Device> device,
                      std::optional<bool> pin_memory,
                      std::optional<at::MemoryFormat> memory_format) {
  // What the caller leaves out is taken from `self`.
  at::Tensor result = at::empty_like(self, dtype, layout, device, pin_memory, memory_format);
  return result.zero_();
}

}  // namespace op
}  // namespace at_mira
