// The input with position `index` along one dimension replaced by src; every output element is
// written once, from the input or from src. Definitions: DTYPE, VEC_SIZE;
// switches SELECT_LAST_AXIS (the selected dimension is the innermost: work item (x, y) moves
// element x of row y, one element each) and SUPPORT_3D_DIMS (more than one outer slice). Without
// SELECT_LAST_AXIS, work item (x, y, z) moves VEC_SIZE elements of inner vector x at position y
// of outer slice z. The host rounds the x range up and passes the real item count as `x_items`
// and the shift of the items after the first (ROW_VECTOR_FIRST; 0 with SELECT_LAST_AXIS).
// #include "common.h"

#ifdef SELECT_LAST_AXIS
__kernel void select_scatter(DECL_TENSOR3D(in), DECL_TENSOR1D(src), DECL_TENSOR3D(dst), int index,
                             uint x_items, uint shift_unused) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  if (x >= x_items) return;
  __global const uchar* from =
      (int)x == index ? src_ptr + y * src_stride_x : in_ptr + y * in_stride_y + x * in_stride_x;
  const DECL_VEC_TYPE(DTYPE, 1) value = VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)from);
  VSTORE_TYPED(DTYPE, 1)(value, 0,
                         (__global DTYPE*)(dst_ptr + y * dst_stride_y + x * dst_stride_x));
}
#else
__kernel void select_scatter(DECL_TENSOR3D(in), DECL_TENSOR2D(src), DECL_TENSOR3D(dst), int index,
                             uint x_items, uint shift) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  if (x >= x_items) return;
  // The last vector of a row ends at the row's end, overlapping its neighbour with equal values.
  const uint offset = ROW_VECTOR_FIRST(x, VEC_SIZE, shift) * (uint)sizeof(DTYPE);
#ifdef SUPPORT_3D_DIMS
  const uint in_at = offset + y * in_stride_y + z * in_stride_z;
  const uint src_at = offset + z * src_stride_y;
  const uint dst_at = offset + y * dst_stride_y + z * dst_stride_z;
#else
  const uint in_at = offset + y * in_stride_y;
  const uint src_at = offset;
  const uint dst_at = offset + y * dst_stride_y;
#endif
  __global const uchar* from = (int)y == index ? src_ptr + src_at : in_ptr + in_at;
  const DECL_VEC_TYPE(DTYPE, VEC_SIZE) value =
      VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE*)from);
  VSTORE_TYPED(DTYPE, VEC_SIZE)(value, 0, (__global DTYPE*)(dst_ptr + dst_at));
}
#endif
