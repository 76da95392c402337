// Two-dimensional max pooling with the position of each maximum in its input plane:
// mira::MaxPool2D ("MaxPool2DWithIndices"). The shape rules are the framework's.
#include <ATen/core/Tensor.h>
#include <ATen/native/Pool.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_utils.h"

namespace at_mira {
namespace op {
namespace {

// The eight window values, narrowed to 32 bits: the device option holds no wider ones, so a
// value that does not fit is refused rather than truncated.
struct Window {
  int32_t kH, kW, dH, dW, padH, padW, dilationH, dilationW;
};

// The output sizes, always four: a 3-D input counts as one batch.
struct PoolShape {
  Window window;
  std::vector<int64_t> sizes;
};

void max_pool2d_with_indices_parameter_check(const at::Tensor& self, at::IntArrayRef kernel_size,
                                             at::IntArrayRef stride, at::IntArrayRef padding,
                                             at::IntArrayRef dilation) {
  TORCH_CHECK(kernel_size.size() == 1 || kernel_size.size() == 2,
              "max_pool2d: kernel_size must either be a single int, or a tuple of two ints");
  TORCH_CHECK(stride.empty() || stride.size() == 1 || stride.size() == 2,
              "max_pool2d: stride must either be omitted, a single int, or a tuple of two ints");
  TORCH_CHECK(padding.size() == 1 || padding.size() == 2,
              "max_pool2d: padding must be either be a single int, or a tuple of two ints");
  TORCH_CHECK(dilation.size() == 1 || dilation.size() == 2,
              "max_pool2d: dilation must be either a single int, or a tuple of two ints");
  TORCH_CHECK(self.dim() == 3 || self.dim() == 4,
              "non-empty 3D or 4D (batch mode) tensor expected for input");
}

// After the shapes, and after the dtype of an out (the CPU refuses an out of another dtype
// first).
void refuse_bool(const at::Tensor& self) {
  RefuseDtypeUnless(self.scalar_type() != at::kBool, "max_pool2d", self.scalar_type());
}

int32_t narrow(int64_t value) { return at::native::safe_downcast<int32_t, int64_t>(value); }

PoolShape infer_pool_shape(const at::Tensor& self, at::IntArrayRef kernel_size,
                           at::IntArrayRef stride, at::IntArrayRef padding,
                           at::IntArrayRef dilation, bool ceil_mode) {
  max_pool2d_with_indices_parameter_check(self, kernel_size, stride, padding, dilation);
  Window w;
  w.kH = narrow(kernel_size[0]);
  w.kW = kernel_size.size() == 1 ? w.kH : narrow(kernel_size[1]);
  w.dH = stride.empty() ? w.kH : narrow(stride[0]);
  w.dW = stride.empty() ? w.kW : stride.size() == 1 ? w.dH : narrow(stride[1]);
  w.padH = narrow(padding[0]);
  w.padW = padding.size() == 1 ? w.padH : narrow(padding[1]);
  w.dilationH = narrow(dilation[0]);
  w.dilationW = dilation.size() == 1 ? w.dilationH : narrow(dilation[1]);
  const int64_t nbatch = self.dim() == 4 ? self.size(-4) : 1;
  const int64_t planes = self.size(-3);
  const int64_t height = self.size(-2);
  const int64_t width = self.size(-1);
  const int64_t out_h =
      at::native::pooling_output_shape<int64_t>(height, w.kH, w.padH, w.dH, w.dilationH, ceil_mode);
  const int64_t out_w =
      at::native::pooling_output_shape<int64_t>(width, w.kW, w.padW, w.dW, w.dilationW, ceil_mode);
  at::native::pool2d_shape_check(self, w.kH, w.kW, w.dH, w.dW, w.padH, w.padW, w.dilationH,
                                 w.dilationW, planes, height, width, out_h, out_w,
                                 self.suggest_memory_format());
  return {w, {nbatch, planes, out_h, out_w}};
}

// The indices hold flat positions inside an input plane: every position must be representable,
// else the device would store wrapped values.
void check_indices_range(const at::Tensor& self, c10::ScalarType type) {
  int64_t max_index = std::numeric_limits<int64_t>::max();
  switch (type) {
    case c10::kByte:
      max_index = std::numeric_limits<uint8_t>::max();
      break;
    case c10::kChar:
      max_index = std::numeric_limits<int8_t>::max();
      break;
    case c10::kShort:
      max_index = std::numeric_limits<int16_t>::max();
      break;
    case c10::kInt:
      max_index = std::numeric_limits<int32_t>::max();
      break;
    default:
      break;
  }
  const int64_t plane = self.size(-2) * self.size(-1);
  TORCH_CHECK(plane - 1 <= max_index, "max_pool2d: an input plane of ", plane,
              " elements has positions beyond the range of ", type, " indices");
}

void max_pool2d_with_indices_out_nocheck(const at::Tensor& self, const Window& w, at::Tensor& out,
                                         at::Tensor& indices) {
  const std::array<uint32_t, 2> ksize = {static_cast<uint32_t>(w.kH), static_cast<uint32_t>(w.kW)};
  const std::array<uint32_t, 2> stride = {static_cast<uint32_t>(w.dH), static_cast<uint32_t>(w.dW)};
  const std::array<int32_t, 4> padding = {w.padH, w.padH, w.padW, w.padW};
  const std::array<uint32_t, 2> dilation = {static_cast<uint32_t>(w.dilationH),
                                            static_cast<uint32_t>(w.dilationW)};
  const mira::MaxPool2DOption option(ksize, stride, padding, dilation);
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::MaxPool2D>(option, inputs[0].option(), inputs[0].buffer(),
                                  outputs[0].option(), outputs[0].buffer(), outputs[1].option(),
                                  outputs[1].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(self).AddOutputs(out, indices);
  executor.Submit();
}

}  // namespace

std::tuple<at::Tensor, at::Tensor> max_pool2d_with_indices(
    const at::Tensor& self, at::IntArrayRef kernel_size, at::IntArrayRef stride,
    at::IntArrayRef padding, at::IntArrayRef dilation, bool ceil_mode) {
  const PoolShape shape = infer_pool_shape(self, kernel_size, stride, padding, dilation, ceil_mode);
  refuse_bool(self);
  at::Tensor values = native::TensorFactories::empty(shape.sizes, self.options());
  at::Tensor indices =
      native::TensorFactories::empty(shape.sizes, self.options().dtype(c10::kLong));
  max_pool2d_with_indices_out_nocheck(self, shape.window, values, indices);
  if (self.dim() == 3) return {values.squeeze(0), indices.squeeze(0)};
  return {values, indices};
}

// A 3-D input gives 3-D outputs: the caller's tensors are resized to them and written through
// views with a leading batch of one, so that the returned pair is the pair the caller passed.
std::tuple<at::Tensor&, at::Tensor&> max_pool2d_with_indices_out(
    const at::Tensor& self, at::IntArrayRef kernel_size, at::IntArrayRef stride,
    at::IntArrayRef padding, at::IntArrayRef dilation, bool ceil_mode, at::Tensor& out,
    at::Tensor& indices) {
  const PoolShape shape = infer_pool_shape(self, kernel_size, stride, padding, dilation, ceil_mode);
  const c10::IntArrayRef sizes =
      self.dim() == 3 ? c10::IntArrayRef(shape.sizes).slice(1) : c10::IntArrayRef(shape.sizes);
  // As the framework: the indices are int64, whatever fits the plane; both outs are checked
  // before anything is resized.
  OpUtils::check_out_dtype(out, self.scalar_type());
  OpUtils::check_out_dtype(indices, c10::kLong);
  refuse_bool(self);
  check_indices_range(self, indices.scalar_type());
  OpUtils::check_and_resize_outs(
      {self}, {{out, self.scalar_type()}, {indices, indices.scalar_type()}}, sizes);
  const at::Tensor input = OpUtils::ApartFrom(self, {out, indices});
  if (self.dim() == 3) {
    at::Tensor out4 = out.unsqueeze(0);
    at::Tensor indices4 = indices.unsqueeze(0);
    max_pool2d_with_indices_out_nocheck(input, shape.window, out4, indices4);
  } else {
    max_pool2d_with_indices_out_nocheck(input, shape.window, out, indices);
  }
  return {out, indices};
}

}  // namespace op
}  // namespace at_mira
