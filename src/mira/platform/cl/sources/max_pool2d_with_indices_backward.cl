// Gradient of 2-D max pooling: one work item per input element gathers the output gradients of
// the windows whose stored index is its position, summing in FLOAT_TYPE. Definitions: GRAD_TYPE,
// DTYPE (input gradient), INDICES_TYPE.
// #include "common.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef GRAD_TYPE
#error "Missing GRAD_TYPE"
#endif
#ifndef INDICES_TYPE
#error "Missing INDICES_TYPE"
#endif

__kernel void max_pool2d_with_indices_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(indices),
                                               DECL_TENSOR3D(dst), uint kernel_x, uint kernel_y,
                                               int stride_x, int stride_y, int pad_left,
                                               int pad_top, uint dilation_x, uint dilation_y,
                                               int input_width, int output_width,
                                               int output_height) {
  const int xi = get_global_id(0);
  if (xi >= input_width) return;
  const int yi = get_global_id(1);
  const int p = get_global_id(2);
  __global const GRAD_TYPE* grad = (__global const GRAD_TYPE*)(grad_ptr + p * grad_stride_z);
  __global const INDICES_TYPE* index =
      (__global const INDICES_TYPE*)(indices_ptr + p * indices_stride_z);
  __global DTYPE* out = (__global DTYPE*)(dst_ptr + p * dst_stride_z);

  const int span_x = ((int)kernel_x - 1) * (int)dilation_x + 1;
  const int offset_x = xi + pad_left - span_x;
  const int x_start = offset_x < 0 ? 0 : offset_x / stride_x + 1;
  const int x_end = min((xi + pad_left) / stride_x + 1, output_width);
  const int span_y = ((int)kernel_y - 1) * (int)dilation_y + 1;
  const int offset_y = yi + pad_top - span_y;
  const int y_start = offset_y < 0 ? 0 : offset_y / stride_y + 1;
  const int y_end = min((yi + pad_top) / stride_y + 1, output_height);

  const int input_index = yi * input_width + xi;
  FLOAT_TYPE(DTYPE) g = 0;
  for (int yo = y_start; yo < y_end; ++yo) {
    for (int xo = x_start; xo < x_end; ++xo) {
      const int k = yo * output_width + xo;
      if (CONVERT(index[k], int) == input_index) {
        g += CONVERT(VLOAD_TYPED(GRAD_TYPE, 1)(k, grad), FLOAT_TYPE(DTYPE));
      }
    }
  }
  VSTORE_TYPED(DTYPE, 1)(CONVERT(g, DECL_VEC_TYPE(DTYPE, 1)), input_index, out);
}
