// The input repeated along every dimension: output element (c_0, ..., c_n-1) is input element
// (c_0 mod a_0, ..., c_n-1 mod a_n-1), the input padded with leading extents of 1. One element per
// work item, converted from IN_DTYPE to OUT_DTYPE. Tables, innermost first: in_strides and
// out_strides in bytes, in_depth the input extents (entries 2 and up), fold_shapes splitting the
// third grid index over output dimensions 2 and up. Definitions: IN_DTYPE, OUT_DTYPE, VEC_SIZE
// (1), VEC_SIZE_LEFTOVER (0); switches FOLDED_BATCH and CAST_TO_BOOL (non-zero becomes 1). The
// host rounds the x range up and passes the real width as `x_items`.
// #include "common.h"

#define TILE_IN DECL_VEC_TYPE(IN_DTYPE, 1)
#define TILE_OUT DECL_VEC_TYPE(OUT_DTYPE, 1)

__kernel void tile(DECL_TENSOR3D(in), DECL_TENSOR3D(out), __constant uint* in_strides,
                   __constant uint* in_depth, __constant uint* out_strides,
                   __constant uint* fold_shapes, uint out_ndim, uint in_width, uint in_height,
                   uint x_items) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  if (x >= x_items) return;
  int in_z = 0;
  int out_z = 0;
#ifdef FOLDED_BATCH
  uint rest = z;
  for (int i = (int)out_ndim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    in_z += (int)((c % in_depth[i]) * in_strides[i]);
    out_z += (int)(c * out_strides[i]);
    rest -= c * fold_shapes[i - 2];
  }
#else
  in_z = (int)((z % in_depth[2]) * in_stride_z);
  out_z = (int)(z * out_stride_z);
#endif
  const int in_at = (int)((x % in_width) * in_stride_x + in_first_element_offset +
                          (y % in_height) * in_stride_y) +
                    in_z;
  const int out_at = (int)(x * out_step_x + y * out_stride_y) + out_z;
  const TILE_IN value = VLOAD_TYPED(IN_DTYPE, 1)(0, (__global const IN_DTYPE*)(in_ptr + in_at));
#ifdef CAST_TO_BOOL
  const TILE_OUT result = (TILE_OUT)(value != (TILE_IN)0);
#else
  const TILE_OUT result = (TILE_OUT)value;
#endif
  VSTORE_TYPED(OUT_DTYPE, 1)(result, 0, (__global OUT_DTYPE*)(out_ptr + out_at));
}
