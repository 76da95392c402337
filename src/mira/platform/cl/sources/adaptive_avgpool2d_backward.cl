// Gradient of 2-D adaptive average pooling: one work item per input-gradient element gathers the
// shares of the windows containing it, so overlapping windows need no atomics. Along an axis the
// windows containing input i are outputs [floor(i * O / I), ceil((i + 1) * O / I)); a share is
// the gradient divided by its window's size in the arithmetic of DTYPE. Definitions: DTYPE,
// SUM_TYPE (the type the shares are added in), DTYPE_IS_INTEGER; the extents are arguments
// (output_* of the input gradient), so that a new image size needs no program of its own. Work
// items past the input gradient's width (a rounded-up range) do nothing.
// #include "common.h"

#define FLOOR_RATIO(a, b, c) ((a) * (b) / (c))
#define CEIL_RATIO(a, b, c) (((a) * (b) + (c) - 1) / (c))

__kernel void adaptive_avgpool2d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst),
                                          int grad_out_width, int grad_out_height,
                                          int output_width, int output_height) {
  const int xi = get_global_id(0);
  if (xi >= output_width) return;
  const int yi = get_global_id(1);
  const int p = get_global_id(2);
  const int x_first = FLOOR_RATIO(xi, grad_out_width, output_width);
  const int x_last = CEIL_RATIO(xi + 1, grad_out_width, output_width);
  const int y_first = FLOOR_RATIO(yi, grad_out_height, output_height);
  const int y_last = CEIL_RATIO(yi + 1, grad_out_height, output_height);
  __global const uchar* plane = grad_ptr + grad_first_element_offset + p * grad_stride_z;
  SUM_TYPE sum = 0;
  for (int yo = y_first; yo < y_last; ++yo) {
    __global const DTYPE* row = (__global const DTYPE*)(plane + yo * grad_stride_y);
    const int rows = CEIL_RATIO(yo + 1, output_height, grad_out_height) -
                     FLOOR_RATIO(yo, output_height, grad_out_height);
    for (int xo = x_first; xo < x_last; ++xo) {
      const int count = rows * (CEIL_RATIO(xo + 1, output_width, grad_out_width) -
                                FLOOR_RATIO(xo, output_width, grad_out_width));
#ifdef DTYPE_IS_INTEGER
      // Integer division in the element's own arithmetic (count is widened, not narrowed).
      sum += (SUM_TYPE)(VLOAD_TYPED(DTYPE, 1)(xo, row) / count);
#else
      sum += (SUM_TYPE)VLOAD_TYPED(DTYPE, 1)(xo, row) / (SUM_TYPE)count;
#endif
    }
  }
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(sum, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xi * dst_stride_x + yi * dst_stride_y +
                     p * dst_stride_z));
}
