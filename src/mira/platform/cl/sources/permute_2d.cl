// Transpose of a height x width matrix whose extents are multiples of 4: each work item moves one
// 4x4 block with four vector loads, a transpose in registers and four vector stores.
// Definitions: DTYPE, VEC_SIZE (4). The host rounds the range up; items past the blocks return.
// #include "common.h"

#if VEC_SIZE != 4
#error "permute_4x4_opt needs VEC_SIZE 4"
#endif

#define PERMUTE_VEC DECL_VEC_TYPE(DTYPE, 4)

__kernel void permute_4x4_opt(DECL_TENSOR2D(src), DECL_TENSOR2D(dst), int width, int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width / 4 || y >= height / 4) return;
  __global const DTYPE* in = (__global const DTYPE*)(src_ptr + 4 * y * src_stride_y);
  __global DTYPE* out = (__global DTYPE*)(dst_ptr + 4 * x * dst_stride_y);
  const PERMUTE_VEC r0 = VLOAD_TYPED(DTYPE, 4)(x, in);
  const PERMUTE_VEC r1 = VLOAD_TYPED(DTYPE, 4)(x, in + width);
  const PERMUTE_VEC r2 = VLOAD_TYPED(DTYPE, 4)(x, in + 2 * width);
  const PERMUTE_VEC r3 = VLOAD_TYPED(DTYPE, 4)(x, in + 3 * width);
  VSTORE_TYPED(DTYPE, 4)((PERMUTE_VEC)(r0.s0, r1.s0, r2.s0, r3.s0), y, out);
  VSTORE_TYPED(DTYPE, 4)((PERMUTE_VEC)(r0.s1, r1.s1, r2.s1, r3.s1), y, out + height);
  VSTORE_TYPED(DTYPE, 4)((PERMUTE_VEC)(r0.s2, r1.s2, r2.s2, r3.s2), y, out + 2 * height);
  VSTORE_TYPED(DTYPE, 4)((PERMUTE_VEC)(r0.s3, r1.s3, r2.s3, r3.s3), y, out + 3 * height);
}
