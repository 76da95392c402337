// Adaptive average pooling over the last three dimensions, one work item per output element:
// output index o along an axis averages the input indices [o*I/O, ceil((o+1)*I/O)).
// Definitions: DTYPE_IN, DTYPE_OUT, MULTI_BATCH (the third work dimension folds several volumes).
// #include "common.h"

#define WINDOW_START(o, in, out) (((o) * (in)) / (out))
#define WINDOW_END(o, in, out) ((((o) + 1) * (in) + (out) - 1) / (out))

__kernel void adaptive_avgpool3d_generic(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), int input_width,
                                         int input_height, int input_depth, int output_width,
                                         int output_height, int output_depth) {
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
  const int ws = WINDOW_START(xo, input_width, output_width);
  const int we = WINDOW_END(xo, input_width, output_width);
  const int hs = WINDOW_START(yo, input_height, output_height);
  const int he = WINDOW_END(yo, input_height, output_height);
  const int ds = WINDOW_START(zo, input_depth, output_depth);
  const int de = WINDOW_END(zo, input_depth, output_depth);
  __global const uchar* volume =
      src_ptr + src_first_element_offset + b * input_depth * src_stride_z;
  FLOAT_TYPE(DTYPE_IN) sum = 0;
  int count = 0;
  for (int z = ds; z < de; ++z) {
    for (int y = hs; y < he; ++y) {
      for (int x = ws; x < we; ++x) {
        sum += CONVERT(VLOAD_TYPED(DTYPE_IN, 1)(
                           0, (__global const DTYPE_IN*)(volume + z * src_stride_z +
                                                         y * src_stride_y + x * src_stride_x)),
                       FLOAT_TYPE(DTYPE_IN));
        ++count;
      }
    }
  }
  // Through the input's type first: an integer input truncates its mean.
  const DECL_VEC_TYPE(DTYPE_IN, 1) mean =
      CONVERT(sum / (FLOAT_TYPE(DTYPE_IN))count, DECL_VEC_TYPE(DTYPE_IN, 1));
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(mean, DECL_VEC_TYPE(DTYPE_OUT, 1)), 0,
   (__global DTYPE_OUT*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x +
                         yo * dst_stride_y + c * dst_stride_z));
}
