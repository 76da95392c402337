// Gradient of 3-D max pooling: one work item per input element gathers the output gradients of
// the windows whose stored index is its position, summing in FLOAT_TYPE. Definitions: GRAD_TYPE,
// DTYPE (input gradient), INDICES_TYPE, MULTI_BATCH (several volumes in the third dimension).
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

// The first window along an axis whose span covers position `at`, and one past the last.
#define WINDOW_RANGE(at, pad, size, dilation, stride, extent, start, end)    \
  const int start##_offset = (at) + (pad) - (((size) - 1) * (dilation) + 1); \
  const int start = start##_offset < 0 ? 0 : start##_offset / (stride) + 1;  \
  const int end = min(((at) + (pad)) / (stride) + 1, (extent))

__kernel void max_pool3d_with_indices_backward(
    DECL_TENSOR3D(grad), DECL_TENSOR3D(indices), DECL_TENSOR3D(dst), int kernel_x, int kernel_y,
    int kernel_z, int stride_x, int stride_y, int stride_z, int pad_left, int pad_top,
    int pad_front, int dilation_x, int dilation_y, int dilation_z, int grad_input_width,
    int grad_input_height, int grad_input_depth, int grad_output_width, int grad_output_height,
    int grad_output_depth) {
  const int xi = get_global_id(0);
  if (xi >= grad_input_width) return;
  const int yi = get_global_id(1);
  const int c = get_global_id(2);
#ifdef MULTI_BATCH
  const int b = c / grad_input_depth;
  const int zi = c - b * grad_input_depth;
#else
  const int b = 0;
  const int zi = c;
#endif
  __global const GRAD_TYPE* grad =
      (__global const GRAD_TYPE*)(grad_ptr + b * grad_output_depth * grad_stride_z);
  __global const INDICES_TYPE* index =
      (__global const INDICES_TYPE*)(indices_ptr + b * grad_output_depth * indices_stride_z);
  __global DTYPE* out = (__global DTYPE*)(dst_ptr + b * grad_input_depth * dst_stride_z);

  WINDOW_RANGE(xi, pad_left, kernel_x, dilation_x, stride_x, grad_output_width, x_start, x_end);
  WINDOW_RANGE(yi, pad_top, kernel_y, dilation_y, stride_y, grad_output_height, y_start, y_end);
  WINDOW_RANGE(zi, pad_front, kernel_z, dilation_z, stride_z, grad_output_depth, z_start, z_end);

  const int input_index = (zi * grad_input_height + yi) * grad_input_width + xi;
  FLOAT_TYPE(DTYPE) g = 0;
  for (int zo = z_start; zo < z_end; ++zo) {
    for (int yo = y_start; yo < y_end; ++yo) {
      for (int xo = x_start; xo < x_end; ++xo) {
        const int k = (zo * grad_output_height + yo) * grad_output_width + xo;
        if (CONVERT(index[k], int) == input_index) {
          g += CONVERT(VLOAD_TYPED(GRAD_TYPE, 1)(k, grad), FLOAT_TYPE(DTYPE));
        }
      }
    }
  }
  VSTORE_TYPED(DTYPE, 1)(CONVERT(g, DECL_VEC_TYPE(DTYPE, 1)), input_index, out);
}
