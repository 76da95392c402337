// Adaptive max pooling over the last two dimensions, one work item per values element: output o
// of an axis covers the inputs [floor(o * I / O), ceil((o + 1) * I / O)), in exact integer
// arithmetic. Definitions: DTYPE_IN, DTYPE_OUT, MINIMUM_VALUE (-inf, or the lowest DTYPE_IN; its
// bit pattern under MINIMUM_IS_BITS), INDICES_TYPE, SUPPORT_INDICES (also write the flat position
// of each maximum inside its plane). A later element takes over when it is greater or NaN.
// #include "common.h"

#ifdef SUPPORT_INDICES
#define INDICES_ARG DECL_TENSOR3D(indices),
#else
#define INDICES_ARG
#endif

__kernel void adaptive_maxpool2d(DECL_TENSOR3D(src), INDICES_ARG DECL_TENSOR3D(dst), int input_w,
                                 int input_h, int output_w, int output_h) {
  const int xo = get_global_id(0);
  if (xo >= output_w) return;
  const int yo = get_global_id(1);
  const int p = get_global_id(2);
  const int iw0 = xo * input_w / output_w;
  const int iw1 = ((xo + 1) * input_w + output_w - 1) / output_w;
  const int ih0 = yo * input_h / output_h;
  const int ih1 = ((yo + 1) * input_h + output_h - 1) / output_h;
  __global const uchar* plane = src_ptr + src_first_element_offset + p * src_stride_z;
#ifdef MINIMUM_IS_BITS
  const ushort minimum_bits = MINIMUM_VALUE;
  DECL_VEC_TYPE(DTYPE_IN, 1) m = VLOAD_TYPED(DTYPE_IN, 1)(0, (const DTYPE_IN*)&minimum_bits);
#else
  DECL_VEC_TYPE(DTYPE_IN, 1) m = MINIMUM_VALUE;
#endif
  int cx = iw0;
  int cy = ih0;
  for (int y = ih0; y < ih1; ++y) {
    __global const DTYPE_IN* row = (__global const DTYPE_IN*)(plane + y * src_stride_y);
    for (int x = iw0; x < iw1; ++x) {
      const DECL_VEC_TYPE(DTYPE_IN, 1) s = VLOAD_TYPED(DTYPE_IN, 1)(x, row);
      if (s > m || s != s) {
        m = s;
        cx = x;
        cy = y;
      }
    }
  }
#ifdef SUPPORT_INDICES
  *(__global INDICES_TYPE*)(indices_ptr + indices_first_element_offset + xo * indices_stride_x +
                            yo * indices_stride_y + p * indices_stride_z) =
      (INDICES_TYPE)(cx + cy * input_w);
#endif
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(m, DECL_VEC_TYPE(DTYPE_OUT, 1)), 0,
   (__global DTYPE_OUT*)(dst_ptr + dst_first_element_offset + xo * dst_stride_x +
                         yo * dst_stride_y + p * dst_stride_z));
}
