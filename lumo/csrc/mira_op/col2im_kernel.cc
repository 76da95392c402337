// col2im: columns of sliding blocks summed back into images: mira::Col2im.
#include "mira_op/col2im_kernel.h"

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdint>
#include <vector>

#include "aten/mira_executor.h"
#include "aten/mira_op_functions.h"
#include "aten/tensor_helper.h"
#include "mira/kernel/nn/pooling.h"
#include "mira_op/dtype_check.h"
#include "mira_op/op_utils.h"
#include "mira_op/window2d.h"

namespace at_mira {
namespace op {
namespace {

using window2d::Window2D;

// Takes the number of entries in an argument list, not a tensor's rank. It must run before entries
// 0 and 1 of that list are read; a longer list passes.
void check_at_least_2d(size_t length, const char* name) {
  TORCH_CHECK(length >= 2, "col2im expected ", name, " greater than or equal to 2D, but input ",
              name, " has sizes ", length);
}

// The listed checks, then the framework's own: the columns must hold exactly the blocks that
// output_size and the window imply, so that the device reads no column that is not there.
Window2D check_func(const at::Tensor& self, at::IntArrayRef output_size,
                    at::IntArrayRef kernel_size, at::IntArrayRef dilation, at::IntArrayRef padding,
                    at::IntArrayRef stride) {
  TORCH_CHECK(self.dim() >= 2,
              "col2im expected input greater than or equal to 2D, but input input has sizes ",
              self.dim());
  check_at_least_2d(output_size.size(), "input_size");
  check_at_least_2d(kernel_size.size(), "kernel_size");
  check_at_least_2d(dilation.size(), "dilation");
  check_at_least_2d(padding.size(), "padding");
  check_at_least_2d(stride.size(), "stride");
  // Comes after the length checks because it reads both kernel entries. The same product is the
  // divisor in col2im_sizes, so a zero must be stopped here.
  TORCH_CHECK(kernel_size[0] * kernel_size[1] > 0,
              "col2im expected kernel_size valid, but input kernel_size has value ", kernel_size[0],
              kernel_size[1]);
  const Window2D w = window2d::Make(kernel_size, dilation, padding, stride);
  // The undefined tensor stands where a gradient would go, so only the columns are checked. For a
  // 4x4 output with a 2x2 kernel, stride 2, dilation 1 and no padding, each axis has (4 - 2) / 2 +
  // 1 = 2 blocks, so the last dimension must be 4.
  at::native::col2im_shape_check(self, at::Tensor(), output_size[0], output_size[1], w.kernel[0],
                                 w.kernel[1], w.dilation[0], w.dilation[1], w.padding[0],
                                 w.padding[1], w.stride[0], w.stride[1]);
  return w;
}

// Expects batched columns and a result that already has its final sizes. The four-sided padding
// comes in separately and w.padding is not read, which lets a caller give each side its own
// amount.
void col2im_out_nocheck(const at::Tensor& self, const Window2D& w,
                        const std::array<int32_t, 4>& padding, at::Tensor& result,
                        bool images_side_by_side = false) {
  mira::Col2imOption option(window2d::Unsigned(w.kernel), window2d::Unsigned(w.stride), padding,
                            window2d::Unsigned(w.dilation));
  option.images_side_by_side_ = images_side_by_side;
  // The body holds option by reference, so it is valid only until this function returns.
  MiraExecutor::SubmitFunc body = [&option](const mira::Queue& queue,
                                            const std::vector<MiraExecutorParam>& inputs,
                                            std::vector<MiraExecutorParam>& outputs) {
    queue.Submit<mira::Col2im>(option, inputs[0].option(), inputs[0].buffer(), outputs[0].option(),
                               outputs[0].buffer());
  };
  MiraExecutor executor(body, false, false);
  executor.AddInputs(self).AddOutputs(result);
  executor.Submit();
}

// The channel count is what remains of dimension 1 once the kernel's area is divided out: columns
// [2, 12, 4] with a 2x2 kernel and a 4x4 output give [2, 3, 4, 4]. The kernel area is multiplied
// in 64 bits.
std::vector<int64_t> col2im_sizes(const at::Tensor& input3d, at::IntArrayRef output_size,
                                  const Window2D& w) {
  return {input3d.size(0), input3d.size(1) / (int64_t{w.kernel[0]} * w.kernel[1]), output_size[0],
          output_size[1]};
}

}  // namespace

// Unbatched columns are computed as a batch of one, and the added dimension is dropped at the end:
// [12, 4] with a 2x2 kernel and a 4x4 output returns [3, 4, 4]. Shape errors are raised before
// dtype errors, and both before the result is allocated.
at::Tensor col2im(const at::Tensor& self, at::IntArrayRef output_size, at::IntArrayRef kernel_size,
                  at::IntArrayRef dilation, at::IntArrayRef padding, at::IntArrayRef stride) {
  const Window2D w = check_func(self, output_size, kernel_size, dilation, padding, stride);
  RefuseDtypeUnless(FloatingOrBool(self.scalar_type()), "col2im", self.scalar_type());
  const at::Tensor input3d = self.dim() == 2 ? self.unsqueeze(0) : self;
  at::Tensor result =
      native::TensorFactories::empty_like(input3d, col2im_sizes(input3d, output_size, w));
  col2im_out_nocheck(input3d, w, window2d::Padding(w), result);
  // Names dimension 0, so a channel or image extent of one is kept.
  if (self.dim() == 2) result.squeeze_(0);
  return result;
}

// Shares the checks of col2im but writes through col2im_padded_out, with the window's own
// symmetric padding. For unbatched columns, out is sized as a batch of one first and then loses
// that dimension in place, so the caller's tensor itself changes shape.
at::Tensor& col2im_out(const at::Tensor& self, at::IntArrayRef output_size,
                       at::IntArrayRef kernel_size, at::IntArrayRef dilation,
                       at::IntArrayRef padding, at::IntArrayRef stride, at::Tensor& out) {
  const Window2D w = check_func(self, output_size, kernel_size, dilation, padding, stride);
  RefuseDtypeUnless(FloatingOrBool(self.scalar_type()), "col2im", self.scalar_type());
  const at::Tensor input3d = self.dim() == 2 ? self.unsqueeze(0) : self;
  col2im_padded_out(input3d, output_size, w, window2d::Padding(w), out);
  if (self.dim() == 2) out.squeeze_(0);
  return out;
}

// The columns must already be 3-D, since check_func does not run here and the sizes are read from
// dimensions 0 and 1.
at::Tensor& col2im_padded_out(const at::Tensor& columns, at::IntArrayRef output_size,
                              const Window2D& w, const std::array<int32_t, 4>& padding,
                              at::Tensor& out) {
  OpUtils::check_and_resize_out({columns}, out, columns.scalar_type(),
                                col2im_sizes(columns, output_size, w));
  col2im_out_nocheck(columns, w, padding, out);
  return out;
}

void col2im_side_by_side_out(const at::Tensor& columns, const Window2D& w,
                             const std::array<int32_t, 4>& padding, at::Tensor& out) {
  // The images are never resized here: their height and width come from out itself, so a wrong
  // rank, layout or dtype has to stop the call before it is submitted.
  TORCH_CHECK(columns.dim() == 3 && out.dim() == 4 && columns.is_contiguous() &&
                  out.is_contiguous() && columns.scalar_type() == out.scalar_type(),
              "col2im_side_by_side_out expects contiguous columns [C·kH·kW, N, L] and images "
              "[N, C, H, W] of one dtype, got ",
              columns.sizes(), " and ", out.sizes());
  col2im_out_nocheck(columns, w, padding, out, true);
}

}  // namespace op
}  // namespace at_mira
