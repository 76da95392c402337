// ones: a device factory followed by the fill with integer 1.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty_like.h>
#include <c10/core/TensorOptions.h>

#include <optional>

#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"

namespace at_mira {
namespace op {

at::Tensor ones(at::IntArrayRef size, std::optional<at::ScalarType> dtype,
                std::optional<at::Layout> layout, std::optional<at::Device> device,
                std::optional<bool> pin_memory) {
  // Each option left unset stays unset here, except the device, which is resolved before the
  // factory sees it.
  const c10::TensorOptions options = c10::TensorOptions()
                                         .dtype(dtype)
                                         .layout(layout)
                                         .device(c10::device_or_default(device))
                                         .pinned_memory(pin_memory);
  at::Tensor result = native::TensorFactories::empty(size, options);
  // fill_ writes a non-contiguous tensor through a contiguous temporary itself.
  return fill_(result, c10::Scalar(int64_t{1}));
}

at::Tensor& ones_out(at::IntArrayRef size, at::Tensor& out) {
  // The resize comes first because the fill writes just the elements out has at that moment. out
  // keeps its dtype, and the integer 1 is converted to it.
  out.resize_(size);
  return fill_(out, c10::Scalar(int64_t{1}));
}

at::Tensor ones_like(const at::Tensor& self, std::optional<at::ScalarType> dtype,
                     std::optional<at::Layout> layout, std::optional<at::Device> device,
                     std::optional<bool> pin_memory,
                     std::optional<at::MemoryFormat> memory_format) {
  // Options not given come from self, so an int64 self gives int64 ones. A preserved memory format
  // can also carry over the strides of a transposed self, so the result need not be contiguous.
  at::Tensor result = at::empty_like(self, dtype, layout, device, pin_memory, memory_format);
  return result.fill_(1);
}

}  // namespace op
}  // namespace at_mira
