// Gradient of 2-D average pooling: one work item per input element gathers, in float, the output
// gradients of the windows that contain it, each divided by its window's forward divisor.
// Definitions: GRAD_DTYPE, DTYPE (input gradient), COUNT_INCLUDE_PAD, ENABLE_DIVISOR_OVERRIDE.
// #include "common.h"

__kernel void avgpool2d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst), int pooled_width,
                                 int pooled_height, int input_width, int input_height,
                                 int kernel_x, int kernel_y, int stride_x, int stride_y,
                                 int pad_left, int pad_right, int pad_top, int pad_bottom,
                                 int divisor) {
  const int xi = get_global_id(0);
  if (xi >= input_width) return;
  const int yi = get_global_id(1);
  const int p = get_global_id(2);
  const int x_start = xi + pad_left - kernel_x < 0 ? 0 : (xi + pad_left - kernel_x) / stride_x + 1;
  const int x_end = min((xi + pad_left) / stride_x + 1, pooled_width);
  const int y_start = yi + pad_top - kernel_y < 0 ? 0 : (yi + pad_top - kernel_y) / stride_y + 1;
  const int y_end = min((yi + pad_top) / stride_y + 1, pooled_height);
  __global const uchar* plane = grad_ptr + grad_first_element_offset + p * grad_stride_z;
  FLOAT_TYPE(DTYPE) sum = 0;
  for (int y = y_start; y < y_end; ++y) {
    __global const GRAD_DTYPE* row = (__global const GRAD_DTYPE*)(plane + y * grad_stride_y);
    int hstart = y * stride_y - pad_top;
    const int hend = min(hstart + kernel_y, input_height);
    hstart = max(hstart, 0);
    for (int x = x_start; x < x_end; ++x) {
      int wstart = x * stride_x - pad_left;
      const int wend = min(wstart + kernel_x, input_width);
      wstart = max(wstart, 0);
      if (hstart >= hend || wstart >= wend) continue;
#if defined(ENABLE_DIVISOR_OVERRIDE)
      const int count = divisor;
#elif defined(COUNT_INCLUDE_PAD)
      const int count = kernel_x * kernel_y;
#else
      const int count = (wend - wstart) * (hend - hstart);
#endif
      sum += CONVERT(VLOAD_TYPED(GRAD_DTYPE, 1)(x, row), FLOAT_TYPE(DTYPE)) / count;
    }
  }
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(sum, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xi * dst_stride_x + yi * dst_stride_y +
                     p * dst_stride_z));
}
