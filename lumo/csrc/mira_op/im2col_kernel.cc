// im2col: every sliding block of a batch of images copied into one column: mira::Im2col.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira_op/dtype_check.h"
#include "mira_op/im2col_kernel.h"
#include "mira_op/op_utils.h"
#include "mira_op/window2d.h"

namespace at_mira {
namespace op {
namespace {

using window2d::Window2D;

// The listed checks, then the framework's own (positive kernel, stride and dilation,
// non-negative padding, at least one block), so that no window reaches outside the input.
Window2D im2col_shape_check(const at::Tensor& self, at::IntArrayRef kernel_size,
                            at::IntArrayRef dilation, at::IntArrayRef padding,
                            at::IntArrayRef stride) {
  // Only the batch size of a 4-D input may be zero. A 3-D input has no batch dimension, so a zero
  // in any of its sizes is refused.
  const int64_t ndim = self.dim();
  TORCH_CHECK((ndim == 3 && self.size(0) != 0 && self.size(1) != 0 && self.size(2) != 0) ||
                  (ndim == 4 && self.size(1) != 0 && self.size(2) != 0 && self.size(3) != 0),
              "Expected 3D or 4D (batch mode) tensor with possibly 0 batch size and other "
              "non-zero dimensions for input, but got: ",
              self.sizes());
  // Kernel_size must hold one or two values, while stride, dilation and padding may also be empty.
  // The lengths are tested before window2d::Make, which receives the arrays as the caller gave
  // them.
  TORCH_CHECK(kernel_size.size() == 1 || kernel_size.size() == 2,
              "im2col: kernel_size must either be a single int, or a tuple of two ints");
  TORCH_CHECK(stride.size() <= 2,
              "im2col: stride must either be omitted, a single int, or a tuple of two ints");
  TORCH_CHECK(dilation.size() <= 2,
              "im2col: dilation must either be omitted, a single int, or a tuple of two ints");
  TORCH_CHECK(padding.size() <= 2,
              "im2col: padding must either be omitted, a single int, or a tuple of two ints");
  const Window2D w = window2d::Make(kernel_size, dilation, padding, stride);
  // The window goes to the framework's check already expanded to height and width values. It runs
  // last because it needs the Window2D, and a failure here still comes before any result is
  // allocated.
  at::native::im2col_shape_check(self, at::Tensor(), w.kernel[0], w.kernel[1], w.dilation[0],
                                 w.dilation[1], w.padding[0], w.padding[1], w.stride[0],
                                 w.stride[1]);
  return w;
}

// Takes a 4-D tensor, since sizes 2 and 3 are read as height and width, and a window that
// im2col_shape_check has accepted, which keeps the strides above zero and the block counts at one
// or more.
std::vector<int64_t> infer_im2col_sizes(const at::Tensor& self_cp, const Window2D& w) {
  // Integer division drops a last step that does not fit whole. Height 6, kernel 3, stride 2,
  // padding 1 and dilation 1 give (6 + 2 - 2 - 1) / 2 + 1 = 3 rows of blocks. The cast makes the
  // product of dilation and kernel extent 64-bit.
  const int64_t out_h = (self_cp.size(2) + 2 * w.padding[0] -
                         static_cast<int64_t>(w.dilation[0]) * (w.kernel[0] - 1) - 1) /
                            w.stride[0] +
                        1;
  const int64_t out_w = (self_cp.size(3) + 2 * w.padding[1] -
                         static_cast<int64_t>(w.dilation[1]) * (w.kernel[1] - 1) - 1) /
                            w.stride[1] +
                        1;
  // A [2, 3, 6, 6] input with that window in both directions gives [2, 27, 9]: 3 channels times 3
  // x 3 kernel positions, and 3 x 3 blocks.
  return {self_cp.size(0), self_cp.size(1) * w.kernel[0] * w.kernel[1], out_h * out_w};
}

// The caller allocates result in the layout the flag selects: [N, C·kH·kW, L] when false,
// [C·kH·kW, N, L] when true. The shape is not checked here.
void im2col_out_nocheck(const at::Tensor& self, const Window2D& w, at::Tensor& result,
                        bool images_side_by_side = false) {
  mira::Im2colOption option(window2d::Unsigned(w.kernel), window2d::Unsigned(w.stride),
                            window2d::Padding(w), 0.0f, window2d::Unsigned(w.dilation));
  option.images_side_by_side_ = images_side_by_side;
  // The body refers to the local option, so it must not run after this function has returned.
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Im2col>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                               outputs[0].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(self).AddOutputs(result);
  executor.Submit();
}

}  // namespace

at::Tensor im2col_any_dtype(const at::Tensor& self, at::IntArrayRef kernel_size,
                            at::IntArrayRef dilation, at::IntArrayRef padding,
                            at::IntArrayRef stride) {
  const Window2D w = im2col_shape_check(self, kernel_size, dilation, padding, stride);
  // The kernel path and infer_im2col_sizes work on four dimensions, so a 3-D input gets a leading
  // batch of one.
  const at::Tensor self_cp = self.dim() == 3 ? self.unsqueeze(0) : self;
  at::Tensor result = native::TensorFactories::empty_like(self_cp, infer_im2col_sizes(self_cp, w));
  im2col_out_nocheck(self_cp, w, result);
  // The test is on self's rank and not on the batch size, so a 4-D input with a batch of one keeps
  // its leading dimension.
  return self.dim() == 3 ? result.squeeze(0) : result;
}

at::Tensor im2col_side_by_side(const at::Tensor& images, at::IntArrayRef kernel_size,
                               at::IntArrayRef dilation, at::IntArrayRef padding,
                               at::IntArrayRef stride) {
  TORCH_CHECK(images.dim() == 4, "im2col_side_by_side expects images (N, C, H, W), got ",
              images.sizes());
  const Window2D w = im2col_shape_check(images, kernel_size, dilation, padding, stride);
  const std::vector<int64_t> sizes = infer_im2col_sizes(images, w);
  // The first two sizes are swapped to match the flag passed below: [2, 27, 9] becomes [27, 2, 9].
  at::Tensor result = native::TensorFactories::empty_like(images, {sizes[1], sizes[0], sizes[2]});
  im2col_out_nocheck(images, w, result, true);
  return result;
}

// Like the CPU, the operator takes floating dtypes and Bool only.
at::Tensor im2col(const at::Tensor& self, at::IntArrayRef kernel_size, at::IntArrayRef dilation,
                  at::IntArrayRef padding, at::IntArrayRef stride) {
  // Run here only for the order of errors: a bad shape is reported before a refused dtype. The
  // window is dropped, as im2col_any_dtype builds it again.
  im2col_shape_check(self, kernel_size, dilation, padding, stride);
  RefuseDtypeUnless(FloatingOrBool(self.scalar_type()), "im2col", self.scalar_type());
  return im2col_any_dtype(self, kernel_size, dilation, padding, stride);
}

// A 3-D input gives a 2-D out: out is resized to it and written through a view with a leading
// batch of one, so that the returned tensor is the one the caller passed.
at::Tensor& im2col_out(const at::Tensor& self, at::IntArrayRef kernel_size,
                       at::IntArrayRef dilation, at::IntArrayRef padding, at::IntArrayRef stride,
                       at::Tensor& out) {
  const Window2D w = im2col_shape_check(self, kernel_size, dilation, padding, stride);
  RefuseDtypeUnless(FloatingOrBool(self.scalar_type()), "im2col", self.scalar_type());
  const at::Tensor self_cp = self.dim() == 3 ? self.unsqueeze(0) : self;
  const std::vector<int64_t> sizes = infer_im2col_sizes(self_cp, w);
  // For a 3-D input, slice(1) drops the batch of one, so [1, 27, 9] resizes out to [27, 9]. The
  // slice points into sizes, which has to outlive the call.
  OpUtils::check_and_resize_out({self}, out, self.scalar_type(),
                                self.dim() == 3 ? at::IntArrayRef(sizes).slice(1) : sizes);
  // Taken after the resize, because a view made earlier would keep out's old sizes. It shares
  // out's storage, so what the kernel writes lands in out.
  at::Tensor out3 = self.dim() == 3 ? out.unsqueeze(0) : out;
  im2col_out_nocheck(self_cp, w, out3);
  return out;
}

}  // namespace op
}  // namespace at_mira
