// A dense src written into a strided slice of dst, VEC_SIZE elements per work item along the
// innermost axis (VEC_SIZE > 1 only where that axis is written with step 1); elements are moved
// unconverted. Tables, innermost first, in bytes: src_strides (src's dense strides), out_strides
// (step times dst's dense stride), and fold_shapes that split the third grid index over src's axes
// 2 and up. dst's first-element offset is the slice's start. Definitions: DTYPE, VEC_SIZE;
// switch FOLDED_BATCH. The host rounds the x range up and passes the real item count as `x_items`
// and the shift of the items after the first (ROW_VECTOR_FIRST).
// #include "common.h"

__kernel void slicescatter(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), __constant uint* src_strides,
                           __constant uint* out_strides, __constant uint* fold_shapes, uint src_dim,
                           uint x_items, uint shift) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  if (x >= x_items) return;
  // The last vector of a row ends at the row's end, overlapping its neighbour with equal values.
  const uint first = ROW_VECTOR_FIRST(x, VEC_SIZE, shift);
  uint src_z = 0;
  uint out_z = 0;
#ifdef FOLDED_BATCH
  uint rest = z;
  for (int i = (int)src_dim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    src_z += c * src_strides[i];
    out_z += c * out_strides[i];
    rest -= c * fold_shapes[i - 2];
  }
#else
  src_z = z * src_strides[2];
  out_z = z * out_strides[2];
#endif
  const uint src_at = first * src_strides[0] + y * src_strides[1] + src_z;
  const uint out_at =
      dst_first_element_offset + first * out_strides[0] + y * out_strides[1] + out_z;
  DECL_VEC_TYPE(DTYPE, VEC_SIZE)
  data = VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE*)(src_ptr + src_at));
  VSTORE_TYPED(DTYPE, VEC_SIZE)(data, 0, (__global DTYPE*)(dst_ptr + out_at));
}
