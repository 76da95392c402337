// Adaptive average pooling over the last two dimensions, one work item per output element:
// output o of an axis averages the inputs [floor(o * I / O), ceil((o + 1) * I / O)), summing in
// FLOAT_TYPE. Definitions: INPUT_WIDTH, INPUT_HEIGHT, OUTPUT_WIDTH, OUTPUT_HEIGHT, DTYPE.
// #include "common.h"

__kernel void adaptive_avgpool2d_generic(DECL_TENSOR3D(src), DECL_TENSOR3D(dst)) {
  const int xo = get_global_id(0);
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int ws = xo * INPUT_WIDTH / OUTPUT_WIDTH;
  const int we = ((xo + 1) * INPUT_WIDTH + OUTPUT_WIDTH - 1) / OUTPUT_WIDTH;
  const int hs = yo * INPUT_HEIGHT / OUTPUT_HEIGHT;
  const int he = ((yo + 1) * INPUT_HEIGHT + OUTPUT_HEIGHT - 1) / OUTPUT_HEIGHT;
  __global const uchar* plane = src_ptr + src_first_element_offset + p * src_stride_z;
  FLOAT_TYPE(DTYPE) sum = 0;
  int count = 0;
  for (int y = hs; y < he; ++y) {
    __global const DTYPE* row = (__global const DTYPE*)(plane + y * src_stride_y);
    for (int x = ws; x < we; ++x) {
      sum += CONVERT(VLOAD_TYPED(DTYPE, 1)(x, row), FLOAT_TYPE(DTYPE));
      ++count;
    }
  }
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(sum / (FLOAT_TYPE(DTYPE))count, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x + yo * dst_stride_y +
                     p * dst_stride_z));
}
