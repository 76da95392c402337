// Adaptive average pooling over the last two dimensions, one work item per output element:
// output o of an axis averages the inputs [floor(o * I / O), ceil((o + 1) * I / O)), summing in
// FLOAT_TYPE. Definition: DTYPE; the extents are arguments, so that a new image size needs no
// program of its own. Work items past the output width (a rounded-up range) do nothing.
// #include "common.h"

__kernel void adaptive_avgpool2d_generic(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int input_width,
                                         int input_height, int output_width, int output_height) {
  const int xo = get_global_id(0);
  if (xo >= output_width) return;
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int ws = xo * input_width / output_width;
  const int we = ((xo + 1) * input_width + output_width - 1) / output_width;
  const int hs = yo * input_height / output_height;
  const int he = ((yo + 1) * input_height + output_height - 1) / output_height;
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
