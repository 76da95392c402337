// Max pooling over the last two dimensions, one work item per output element. Definitions:
// DTYPE, MINIMUM_VALUE (-inf, or the type's lowest value; its bit pattern under
// MINIMUM_IS_BITS), INDICES_TYPE, SUPPORT_INDICES (also write the flat position of each maximum
// in its plane). A later tap takes over when it is greater or NaN, so NaN propagates.

// The first position start + k * dilation that is not negative: the first tap inside the input.
#define FIRST_TAP(start, dilation) \
  ((start) < 0 ? (start) + ((dilation) - 1 - (start)) / (dilation) * (dilation) : (start))

// True when tap v takes over from the running maximum m.
#define POOL_TAKES(v, m) ((v) > (m) || (v) != (v))
// #include "common.h"

#ifdef SUPPORT_INDICES
#define INDICES_ARG DECL_TENSOR3D(indices),
#define STORE_INDEX(xo, yo, p, value)                                                  \
  *(__global INDICES_TYPE*)(indices_ptr + indices_first_element_offset +              \
                            (xo) * indices_stride_x + (yo) * indices_stride_y +       \
                            (p) * indices_stride_z) = CONVERT(value, INDICES_TYPE)
#else
#define INDICES_ARG
#define STORE_INDEX(xo, yo, p, value)
#endif

#define READ(x, y, p)                                                                       \
  VLOAD_TYPED(DTYPE, 1)                                                                     \
  (0, (__global const DTYPE*)(src_ptr + src_first_element_offset + (p) * src_stride_z +    \
                              (y) * src_stride_y + (x) * src_stride_x))

__kernel void maxpool2d_generic(DECL_TENSOR3D(src), INDICES_ARG DECL_TENSOR3D(dst),
                                uint kernel_x, uint kernel_y, uint stride_x, uint stride_y,
                                int pad_left, int pad_top, uint dilation_x, uint dilation_y,
                                int input_width, int input_height, int output_width) {
  const int xo = get_global_id(0);
  if (xo >= output_width) return;
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int xi = xo * (int)stride_x - pad_left;
  const int yi = yo * (int)stride_y - pad_top;
#ifdef MINIMUM_IS_BITS
  const ushort minimum_bits = MINIMUM_VALUE;
  DECL_VEC_TYPE(DTYPE, 1) m = VLOAD_TYPED(DTYPE, 1)(0, (const DTYPE*)&minimum_bits);
#else
  DECL_VEC_TYPE(DTYPE, 1) m = MINIMUM_VALUE;
#endif
#ifdef SUPPORT_INDICES
  // The first tap inside the plane, named while no tap beats the minimum.
  int cx = FIRST_TAP(xi, (int)dilation_x);
  int cy = FIRST_TAP(yi, (int)dilation_y);
#endif
  for (int yk = 0; yk < (int)kernel_y; ++yk) {
    const int y = yi + yk * (int)dilation_y;
    if (y < 0 || y >= input_height) continue;
    for (int xk = 0; xk < (int)kernel_x; ++xk) {
      const int x = xi + xk * (int)dilation_x;
      if (x < 0 || x >= input_width) continue;
      const DECL_VEC_TYPE(DTYPE, 1) v = READ(x, y, p);
      if (POOL_TAKES(v, m)) {
        m = v;
#ifdef SUPPORT_INDICES
        cx = x;
        cy = y;
#endif
      }
    }
  }
  STORE_INDEX(xo, yo, p, cx + cy * input_width);
  VSTORE_TYPED(DTYPE, 1)
  (m, 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x + yo * dst_stride_y +
                     p * dst_stride_z));
}

// 2 x 2 windows without padding or dilation that the host has checked to lie inside the plane.
__kernel void maxpool2d_k2x2(DECL_TENSOR3D(src), INDICES_ARG DECL_TENSOR3D(dst), uint stride_x,
                             uint stride_y, int input_width, int output_width) {
  const int xo = get_global_id(0);
  if (xo >= output_width) return;
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int xi = xo * (int)stride_x;
  const int yi = yo * (int)stride_y;
  __global const DTYPE* row0 = (__global const DTYPE*)(src_ptr + src_first_element_offset +
                                                       p * src_stride_z + yi * src_stride_y +
                                                       xi * src_stride_x);
  __global const DTYPE* row1 = (__global const DTYPE*)((__global const uchar*)row0 + src_stride_y);
  const DECL_VEC_TYPE(DTYPE, 2) a = VLOAD_TYPED(DTYPE, 2)(0, row0);
  const DECL_VEC_TYPE(DTYPE, 2) b = VLOAD_TYPED(DTYPE, 2)(0, row1);
  // The taps in window order.
  DECL_VEC_TYPE(DTYPE, 1) m = a.s0;
  int index = xi + yi * input_width;
  if (POOL_TAKES(a.s1, m)) {
    m = a.s1;
    index = xi + 1 + yi * input_width;
  }
  if (POOL_TAKES(b.s0, m)) {
    m = b.s0;
    index = xi + (yi + 1) * input_width;
  }
  if (POOL_TAKES(b.s1, m)) {
    m = b.s1;
    index = xi + 1 + (yi + 1) * input_width;
  }
  STORE_INDEX(xo, yo, p, index);
  VSTORE_TYPED(DTYPE, 1)
  (m, 0,
   (__global DTYPE*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x + yo * dst_stride_y +
                     p * dst_stride_z));
}
