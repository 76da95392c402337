// Average pooling over the last three dimensions, one work item per output element. Definitions:
// ACCUM_DTYPE (the sum's type), IN_DTYPE, DTYPE (output), ENABLE_DIVISOR_OVERRIDE (divide every
// window by `divisor`), COUNT_INCLUDE_PAD (divide by the whole window volume), MULTI_BATCH (the
// third work dimension folds several volumes).
// #include "common.h"

__kernel void avgpool3d_generic(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int kernel_x, int kernel_y,
                                int kernel_z, int stride_x, int stride_y, int stride_z,
                                int pad_left, int pad_top, int pad_front, int input_width,
                                int input_height, int input_depth, int output_depth, int divisor,
                                int output_width) {
  const int xo = get_global_id(0);
  if (xo >= output_width) return;
  const int yo = get_global_id(1);
  const int c = get_global_id(2);
#ifdef MULTI_BATCH
  const int b = c / output_depth;
  const int zo = c - b * output_depth;
#else
  const int b = 0;
  const int zo = c;
#endif
  const int xi = xo * stride_x - pad_left;
  const int yi = yo * stride_y - pad_top;
  const int zi = zo * stride_z - pad_front;
  const int x_end = min(xi + kernel_x, input_width);
  const int y_end = min(yi + kernel_y, input_height);
  const int z_end = min(zi + kernel_z, input_depth);
  __global const uchar* volume =
      src_ptr + src_first_element_offset + b * input_depth * src_stride_z;
  ACCUM_DTYPE sum = 0;
  int count = 0;
  for (int z = max(zi, 0); z < z_end; ++z) {
    for (int y = max(yi, 0); y < y_end; ++y) {
      for (int x = max(xi, 0); x < x_end; ++x) {
        sum += CONVERT(VLOAD_TYPED(IN_DTYPE, 1)(
                           0, (__global const IN_DTYPE*)(volume + z * src_stride_z +
                                                         y * src_stride_y + x * src_stride_x)),
                       ACCUM_DTYPE);
        ++count;
      }
    }
  }
#if defined(ENABLE_DIVISOR_OVERRIDE)
  count = divisor;
#elif defined(COUNT_INCLUDE_PAD)
  count = kernel_x * kernel_y * kernel_z;
#endif
  // The mean is formed in the float type and truncated into an integer sum type.
  const ACCUM_DTYPE mean =
      CONVERT(CONVERT(sum, FLOAT_TYPE(ACCUM_DTYPE)) / count, ACCUM_DTYPE);
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(mean, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x + yo * dst_stride_y +
                     c * dst_stride_z));
}
