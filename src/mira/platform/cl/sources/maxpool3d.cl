// Max pooling over the last three dimensions, one work item per output element. Definitions:
// DTYPE_IN, DTYPE_OUT, MINIMUM_VALUE (-inf, or the lowest DTYPE_IN; its bit pattern under
// MINIMUM_IS_BITS), INDICES_TYPE, SUPPORT_INDICES (also write the flat position of each maximum
// in its volume), MULTI_BATCH (the third work dimension folds several volumes).
// #include "common.h"

// The first position start + k * dilation that is not negative: the first tap inside the input.
#define FIRST_TAP(start, dilation) \
  ((start) < 0 ? (start) + ((dilation) - 1 - (start)) / (dilation) * (dilation) : (start))

#ifdef SUPPORT_INDICES
#define INDICES_ARG DECL_TENSOR3D(indices),
#else
#define INDICES_ARG
#endif

__kernel void maxpool3d_generic(DECL_TENSOR3D(src), INDICES_ARG DECL_TENSOR3D(dst), int kernel_x,
                                int kernel_y, int kernel_z, int stride_x, int stride_y,
                                int stride_z, int pad_left, int pad_top, int pad_front,
                                int dilation_x, int dilation_y, int dilation_z, int input_width,
                                int input_height, int input_depth, int output_depth,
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
  __global const uchar* volume =
      src_ptr + src_first_element_offset + b * input_depth * src_stride_z;
#ifdef MINIMUM_IS_BITS
  const ushort minimum_bits = MINIMUM_VALUE;
  DECL_VEC_TYPE(DTYPE_IN, 1) m = VLOAD_TYPED(DTYPE_IN, 1)(0, (const DTYPE_IN*)&minimum_bits);
#else
  DECL_VEC_TYPE(DTYPE_IN, 1) m = MINIMUM_VALUE;
#endif
#ifdef SUPPORT_INDICES
  // The first tap inside the volume, named while no tap beats the minimum.
  int cx = FIRST_TAP(xi, dilation_x);
  int cy = FIRST_TAP(yi, dilation_y);
  int cz = FIRST_TAP(zi, dilation_z);
#endif
  for (int zk = 0; zk < kernel_z; ++zk) {
    const int z = zi + zk * dilation_z;
    if (z < 0 || z >= input_depth) continue;
    for (int yk = 0; yk < kernel_y; ++yk) {
      const int y = yi + yk * dilation_y;
      if (y < 0 || y >= input_height) continue;
      for (int xk = 0; xk < kernel_x; ++xk) {
        const int x = xi + xk * dilation_x;
        if (x < 0 || x >= input_width) continue;
        const DECL_VEC_TYPE(DTYPE_IN, 1) v = VLOAD_TYPED(DTYPE_IN, 1)(
            0, (__global const DTYPE_IN*)(volume + z * src_stride_z + y * src_stride_y +
                                          x * src_stride_x));
        // A later tap takes over when it is greater or NaN, so NaN propagates.
        if (v > m || v != v) {
          m = v;
#ifdef SUPPORT_INDICES
          cx = x;
          cy = y;
          cz = z;
#endif
        }
      }
    }
  }
#ifdef SUPPORT_INDICES
  *(__global INDICES_TYPE*)(indices_ptr + indices_first_element_offset + xo * indices_stride_x +
                            yo * indices_stride_y + c * indices_stride_z) =
      CONVERT(cx + cy * input_width + cz * input_width * input_height, INDICES_TYPE);
#endif
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(m, DECL_VEC_TYPE(DTYPE_OUT, 1)), 0,
   (__global DTYPE_OUT*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x +
                         yo * dst_stride_y + c * dst_stride_z));
}
