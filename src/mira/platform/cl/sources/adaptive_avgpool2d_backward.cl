// Gradient of 2-D adaptive average pooling: one work item per input-gradient element gathers the
// shares of the windows containing it, so overlapping windows need no atomics. Along an axis the
// windows containing input i are outputs [floor(i * O / I), ceil((i + 1) * O / I)); a share is
// the gradient divided by its window's size in the arithmetic of DTYPE. Definitions:
// GRAD_OUT_WIDTH, GRAD_OUT_HEIGHT, OUTPUT_WIDTH, OUTPUT_HEIGHT (input gradient), DTYPE,
// SUM_TYPE (the type the shares are added in), DTYPE_IS_INTEGER.
// #include "common.h"

#define FLOOR_RATIO(a, b, c) ((a) * (b) / (c))
#define CEIL_RATIO(a, b, c) (((a) * (b) + (c) - 1) / (c))

__kernel void adaptive_avgpool2d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst)) {
  const int xi = get_global_id(0);
  const int yi = get_global_id(1);
  const int p = get_global_id(2);
  const int x_first = FLOOR_RATIO(xi, GRAD_OUT_WIDTH, OUTPUT_WIDTH);
  const int x_last = CEIL_RATIO(xi + 1, GRAD_OUT_WIDTH, OUTPUT_WIDTH);
  const int y_first = FLOOR_RATIO(yi, GRAD_OUT_HEIGHT, OUTPUT_HEIGHT);
  const int y_last = CEIL_RATIO(yi + 1, GRAD_OUT_HEIGHT, OUTPUT_HEIGHT);
  __global const uchar* plane = grad_ptr + grad_first_element_offset + p * grad_stride_z;
  SUM_TYPE sum = 0;
  for (int yo = y_first; yo < y_last; ++yo) {
    __global const DTYPE* row = (__global const DTYPE*)(plane + yo * grad_stride_y);
    const int rows = CEIL_RATIO(yo + 1, OUTPUT_HEIGHT, GRAD_OUT_HEIGHT) -
                     FLOOR_RATIO(yo, OUTPUT_HEIGHT, GRAD_OUT_HEIGHT);
    for (int xo = x_first; xo < x_last; ++xo) {
      const int count = rows * (CEIL_RATIO(xo + 1, OUTPUT_WIDTH, GRAD_OUT_WIDTH) -
                                FLOOR_RATIO(xo, OUTPUT_WIDTH, GRAD_OUT_WIDTH));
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
