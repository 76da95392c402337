// Gradient of 2-D nearest upsampling: one work item per pixel of the smaller tensor sums the
// gradient columns x' with ceil(x * s) <= x' < ceil((x + 1) * s) (rows likewise), the upsampled
// pixels whose nearest source it is; blocks do not overlap, so no atomics or clearing are needed.
// Definitions: GRAD_DTYPE, DTYPE.
// #include "common.h"

#ifndef GRAD_DTYPE
#error "Missing GRAD_DTYPE"
#endif
#ifndef DTYPE
#error "Missing DTYPE"
#endif

// Bounds are clamped in float, before the conversion, so that large factors cannot overflow int.
#define BLOCK_BOUND(v, limit) ((int)clamp(ceil(v), 0.0f, (float)(limit)))

__kernel void upsample_nearest2d_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(out), int dst_width,
                                          int dst_height, int src_width, int src_height,
                                          float scale_x, float scale_y) {
  const int x = get_global_id(0);
  if (x >= dst_width) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const int x_begin = BLOCK_BOUND(x * scale_x, src_width);
  const int x_end = BLOCK_BOUND(x * scale_x + scale_x, src_width);
  const int y_begin = BLOCK_BOUND(y * scale_y, src_height);
  const int y_end = BLOCK_BOUND(y * scale_y + scale_y, src_height);
  __global const uchar* plane = grad_ptr + grad_first_element_offset + z * grad_stride_z;
  float sum = 0.0f;
  for (int yg = y_begin; yg < y_end; ++yg) {
    __global const GRAD_DTYPE* row = (__global const GRAD_DTYPE*)(plane + yg * grad_stride_y);
    for (int xg = x_begin; xg < x_end; ++xg) {
      sum += CONVERT(VLOAD_TYPED(GRAD_DTYPE, 1)(xg, row), float);
    }
  }
  VSTORE_TYPED(DTYPE, 1)
  (CONVERT(sum, DECL_VEC_TYPE(DTYPE, 1)), 0,
   (__global DTYPE*)(out_ptr + out_first_element_offset + x * out_stride_x + y * out_stride_y +
                     z * out_stride_z));
}
