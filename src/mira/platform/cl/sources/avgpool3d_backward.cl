// Gradient of 3-D average pooling: one work item per input element gathers, over the windows
// that contain it, each window's output gradient divided by that window's divisor. Definitions:
// GRAD_DTYPE, DTYPE (input gradient), ENABLE_DIVISOR_OVERRIDE, COUNT_INCLUDE_PAD, MULTI_BATCH.
// #include "common.h"

__kernel void avgpool3d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst), int pooled_width,
                                 int pooled_height, int pooled_depth, int input_width,
                                 int input_height, int input_depth, int kernel_x, int kernel_y,
                                 int kernel_z, int stride_x, int stride_y, int stride_z,
                                 int pad_left, int pad_right, int pad_top, int pad_bottom,
                                 int pad_front, int pad_back, int divisor) {
  const int xi = get_global_id(0);
  if (xi >= input_width) return;
  const int yi = get_global_id(1);
  const int c = get_global_id(2);
#ifdef MULTI_BATCH
  const int b = c / input_depth;
  const int zi = c - b * input_depth;
#else
  const int b = 0;
  const int zi = c;
#endif
  const int x_start = xi + pad_left - kernel_x < 0 ? 0 : (xi + pad_left - kernel_x) / stride_x + 1;
  const int x_end = min((xi + pad_left) / stride_x + 1, pooled_width);
  const int y_start = yi + pad_top - kernel_y < 0 ? 0 : (yi + pad_top - kernel_y) / stride_y + 1;
  const int y_end = min((yi + pad_top) / stride_y + 1, pooled_height);
  const int z_start =
      zi + pad_front - kernel_z < 0 ? 0 : (zi + pad_front - kernel_z) / stride_z + 1;
  const int z_end = min((zi + pad_front) / stride_z + 1, pooled_depth);
  __global const uchar* volume =
      grad_ptr + grad_first_element_offset + b * pooled_depth * grad_stride_z;
  FLOAT_TYPE(DTYPE) sum = 0;
  for (int z = z_start; z < z_end; ++z) {
    const int dstart = z * stride_z - pad_front;
    const int dend = min(dstart + kernel_z, input_depth);
    for (int y = y_start; y < y_end; ++y) {
      const int hstart = y * stride_y - pad_top;
      const int hend = min(hstart + kernel_y, input_height);
      for (int x = x_start; x < x_end; ++x) {
        const int wstart = x * stride_x - pad_left;
        const int wend = min(wstart + kernel_x, input_width);
        const int depth = dend - max(dstart, 0);
        const int height = hend - max(hstart, 0);
        const int width = wend - max(wstart, 0);
        if (depth <= 0 || height <= 0 || width <= 0) continue;
#if defined(ENABLE_DIVISOR_OVERRIDE)
        const int count = divisor;
#elif defined(COUNT_INCLUDE_PAD)
        const int count = kernel_x * kernel_y * kernel_z;
#else
        const int count = width * height * depth;
#endif
        // Divided in the gradient's own type: an integer gradient truncates each contribution.
        const DECL_VEC_TYPE(GRAD_DTYPE, 1) g = VLOAD_TYPED(GRAD_DTYPE, 1)(
            0, (__global const GRAD_DTYPE*)(volume + z * grad_stride_z + y * grad_stride_y +
                                            x * grad_stride_x));
        sum += CONVERT(g / count, FLOAT_TYPE(DTYPE));
      }
    }
  }
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(sum, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xi * dst_stride_x + yi * dst_stride_y +
                     c * dst_stride_z));
}
