// Unfolds image windows into columns. Definitions: DTYPE, VEC_SIZE, VEC_SIZE_LEFTOVER; for
// im2col_generic also PAD_ZERO (no padding: taps are read without bounds tests, which the host
// guarantees by refusing windows larger than the image) and MULTI_BATCH (global id 2 spans
// batch and channel).
// #include "common.h"

__kernel void im2col_k1x1(DECL_TENSOR1D(src), DECL_TENSOR1D(dst)) {
  const int offset =
      max((int)(get_global_id(0) * VEC_SIZE) - ((VEC_SIZE - VEC_SIZE_LEFTOVER) % VEC_SIZE), 0) *
      (int)sizeof(DTYPE);
  DECL_VEC_TYPE(DTYPE, VEC_SIZE) value = VLOAD_TYPED(DTYPE, VEC_SIZE)(
      0, (__global const DTYPE*)(src_ptr + src_first_element_offset + offset));
  VSTORE_TYPED(DTYPE, VEC_SIZE)
  (value, 0, (__global DTYPE*)(dst_ptr + dst_first_element_offset + offset));
}

__kernel void im2col_generic(DECL_TENSOR4D(src), DECL_TENSOR3D(dst), uint kernel_x, uint kernel_y,
                             uint stride_x, uint stride_y, int pad_left, int pad_top,
                             uint dilation_x, uint dilation_y, uint conv2d_width,
                             uint input_width, uint input_height, uint input_depth,
                             float pad_value) {
  const int xc = get_global_id(0);
  const int yc = get_global_id(1);
#ifdef MULTI_BATCH
  const int batch = get_global_id(2) / input_depth;
  const int ch = get_global_id(2) - batch * input_depth;
#else
  const int ch = get_global_id(2);
#endif
  const int xi = xc * (int)stride_x - pad_left;
  const int yi = yc * (int)stride_y - pad_top;
  const int first_row = ch * kernel_x * kernel_y;
  const int column = xc + yc * conv2d_width;
  __global const uchar* plane = src_ptr + src_first_element_offset + ch * src_stride_z;
  __global uchar* out = dst_ptr + dst_first_element_offset + first_row * dst_stride_y;
#ifdef MULTI_BATCH
  plane += batch * src_stride_w;
  out += batch * dst_stride_z;
#endif
  out += column * (int)sizeof(DTYPE);
#ifndef PAD_ZERO
  const DECL_VEC_TYPE(DTYPE, 1) padding = CONVERT(pad_value, DECL_VEC_TYPE(DTYPE, 1));
#endif
  for (int yk = 0; yk < (int)kernel_y; ++yk) {
    const int y = yi + yk * (int)dilation_y;
    for (int xk = 0; xk < (int)kernel_x; ++xk) {
      const int x = xi + xk * (int)dilation_x;
      DECL_VEC_TYPE(DTYPE, 1) value;
#ifndef PAD_ZERO
      if (x < 0 || x >= (int)input_width || y < 0 || y >= (int)input_height) {
        value = padding;
      } else
#endif
      {
        value = VLOAD_TYPED(DTYPE, 1)(
            0, (__global const DTYPE*)(plane + x * src_stride_x + y * src_stride_y));
      }
      VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE*)out);
      out += dst_stride_y;
    }
  }
}
