// Gradient of 3-D adaptive average pooling: every grad_output element's share (the gradient over
// its window's size, divided in the gradient's own type) is added to each element of its window.
// Definitions: DTYPE_GRAD, DTYPE_OUT, MULTI_BATCH (several volumes in the third dimension),
// WORD_SCATTER (DTYPE_OUT is four bytes wide). `adaptive_avgpool3d_backward`, built only under
// WORD_SCATTER, scatters with 32-bit compare-and-exchange into a zeroed grad_input;
// `adaptive_avgpool3d_backward_gather` serves every other type with one work item per
// grad_input element.
// #include "common.h"
// #include "atomic_update.h"

#define WINDOW_START(o, in, out) (((o) * (in)) / (out))
#define WINDOW_END(o, in, out) ((((o) + 1) * (in) + (out) - 1) / (out))

// The share of grad_output element (xo, yo, c) for each element of its window.
#define SHARE(xo, yo, c, ws, we, hs, he, ds, de)                                                \
  CONVERT(                                                                                      \
      CONVERT(VLOAD_TYPED(DTYPE_GRAD, 1)(                                                       \
                  0, (__global const DTYPE_GRAD*)(grad_ptr + grad_first_element_offset +        \
                                                  (xo) * grad_stride_x + (yo) * grad_stride_y + \
                                                  (c) * grad_stride_z)) /                       \
                  (((we) - (ws)) * ((he) - (hs)) * ((de) - (ds))),                              \
              FLOAT_TYPE(DTYPE_OUT)),                                                           \
      DECL_VEC_TYPE(DTYPE_OUT, 1))

#ifdef WORD_SCATTER
__kernel void adaptive_avgpool3d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst),
                                          int grad_out_width, int grad_out_height,
                                          int grad_out_depth, int output_width, int output_height,
                                          int output_depth) {
  const int xo = get_global_id(0);
  if (xo >= grad_out_width) return;
  const int yo = get_global_id(1);
  const int c = get_global_id(2);
#ifdef MULTI_BATCH
  const int b = c / grad_out_depth;
  const int zo = c - b * grad_out_depth;
#else
  const int b = 0;
  const int zo = c;
#endif
  const int ws = WINDOW_START(xo, output_width, grad_out_width);
  const int we = WINDOW_END(xo, output_width, grad_out_width);
  const int hs = WINDOW_START(yo, output_height, grad_out_height);
  const int he = WINDOW_END(yo, output_height, grad_out_height);
  const int ds = WINDOW_START(zo, output_depth, grad_out_depth);
  const int de = WINDOW_END(zo, output_depth, grad_out_depth);
  const DECL_VEC_TYPE(DTYPE_OUT, 1) share = SHARE(xo, yo, c, ws, we, hs, he, ds, de);
  __global uchar* volume = dst_ptr + dst_first_element_offset + b * output_depth * dst_stride_z;
  for (int z = ds; z < de; ++z) {
    for (int y = hs; y < he; ++y) {
      for (int x = ws; x < we; ++x) {
        ATOMIC_COMBINE(DTYPE_OUT, volume + z * dst_stride_z + y * dst_stride_y + x * dst_stride_x,
                       COMBINE_SUM, share);
      }
    }
  }
}
#endif

// Windows containing input index i along an axis: [i*O/I, ceil((i+1)*O/I)).
__kernel void adaptive_avgpool3d_backward_gather(DECL_TENSOR3D(grad), DECL_TENSOR3D(dst),
                                                 int grad_out_width, int grad_out_height,
                                                 int grad_out_depth, int output_width,
                                                 int output_height, int output_depth) {
  const int xi = get_global_id(0);
  if (xi >= output_width) return;
  const int yi = get_global_id(1);
  const int c = get_global_id(2);
#ifdef MULTI_BATCH
  const int b = c / output_depth;
  const int zi = c - b * output_depth;
#else
  const int b = 0;
  const int zi = c;
#endif
  DECL_VEC_TYPE(DTYPE_OUT, 1) sum = 0;
  const int z_end = min(WINDOW_END(zi, grad_out_depth, output_depth), grad_out_depth);
  const int y_end = min(WINDOW_END(yi, grad_out_height, output_height), grad_out_height);
  const int x_end = min(WINDOW_END(xi, grad_out_width, output_width), grad_out_width);
  for (int zo = WINDOW_START(zi, grad_out_depth, output_depth); zo < z_end; ++zo) {
    const int ds = WINDOW_START(zo, output_depth, grad_out_depth);
    const int de = WINDOW_END(zo, output_depth, grad_out_depth);
    for (int yo = WINDOW_START(yi, grad_out_height, output_height); yo < y_end; ++yo) {
      const int hs = WINDOW_START(yo, output_height, grad_out_height);
      const int he = WINDOW_END(yo, output_height, grad_out_height);
      for (int xo = WINDOW_START(xi, grad_out_width, output_width); xo < x_end; ++xo) {
        const int ws = WINDOW_START(xo, output_width, grad_out_width);
        const int we = WINDOW_END(xo, output_width, grad_out_width);
        sum += SHARE(xo, yo, b * grad_out_depth + zo, ws, we, hs, he, ds, de);
      }
    }
  }
  VSTORE_TYPED(DTYPE_OUT, 1)
  (sum, 0,
   (__global DTYPE_OUT*)(dst_ptr + dst_first_element_offset + xi * dst_stride_x +
                         yi * dst_stride_y + c * dst_stride_z));
}
