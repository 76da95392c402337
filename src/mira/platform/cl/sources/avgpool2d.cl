// Average pooling over the last two dimensions, one work item per output element; the window is
// clipped to the plane. Definitions: ACCUM_DTYPE (sum), IN_DTYPE, DTYPE (output),
// COUNT_INCLUDE_PAD (divide by the whole window), ENABLE_DIVISOR_OVERRIDE (divide by `divisor`).
// #include "common.h"

__kernel void avgpool2d_generic(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int kernel_x,
                                int kernel_y, int stride_x, int stride_y, int pad_left,
                                int pad_top, int input_width, int input_height, int divisor,
                                int output_width) {
  const int xo = get_global_id(0);
  if (xo >= output_width) return;
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int xi = xo * stride_x - pad_left;
  const int yi = yo * stride_y - pad_top;
  const int x_start = max(0, xi);
  const int x_end = min(xi + kernel_x, input_width);
  const int y_start = max(0, yi);
  const int y_end = min(yi + kernel_y, input_height);
  __global const uchar* plane = src_ptr + src_first_element_offset + p * src_stride_z;
  ACCUM_DTYPE sum = 0;
  for (int y = y_start; y < y_end; ++y) {
    __global const IN_DTYPE* row = (__global const IN_DTYPE*)(plane + y * src_stride_y);
    for (int x = x_start; x < x_end; ++x) {
      sum += CONVERT(VLOAD_TYPED(IN_DTYPE, 1)(x, row), ACCUM_DTYPE);
    }
  }
#if defined(ENABLE_DIVISOR_OVERRIDE)
  const int count = divisor;
#elif defined(COUNT_INCLUDE_PAD)
  const int count = kernel_x * kernel_y;
#else
  const int count = max(0, x_end - x_start) * max(0, y_end - y_start);
#endif
  const FLOAT_TYPE(DTYPE) mean = CONVERT(sum, FLOAT_TYPE(DTYPE)) / count;
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(mean, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x + yo * dst_stride_y +
                     p * dst_stride_z));
}
