// A strided slice into a dense output, VEC_SIZE elements per work item along the innermost axis
// (VEC_SIZE > 1 only where that axis is read with step 1). Tables, innermost first, in bytes:
// in_strides (step times the input's dense stride), out_strides, and fold_shapes that split the
// third grid index over the output's axes 2 and up. src's first-element offset is the slice's
// start. Definitions: DTYPE, VEC_SIZE; switches FOLDED_BATCH, IN_1D, IN_2D,
// OUT_1D, OUT_2D. The host rounds the x range up and passes the real item count, and the shift of
// the items after the first (ROW_VECTOR_FIRST).
// #include "common.h"

#if defined(FOLDED_BATCH) || !(defined(IN_1D) || defined(IN_2D))
#define SLICE_IN_Y 1
#define SLICE_IN_Z 1
#elif defined(IN_2D)
#define SLICE_IN_Y 1
#define SLICE_IN_Z 0
#else
#define SLICE_IN_Y 0
#define SLICE_IN_Z 0
#endif
#if defined(FOLDED_BATCH) || !(defined(OUT_1D) || defined(OUT_2D))
#define SLICE_OUT_Y 1
#define SLICE_OUT_Z 1
#elif defined(OUT_2D)
#define SLICE_OUT_Y 1
#define SLICE_OUT_Z 0
#else
#define SLICE_OUT_Y 0
#define SLICE_OUT_Z 0
#endif

__kernel void slice(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), __constant uint* in_strides,
                    __constant uint* out_strides, __constant uint* fold_shapes, uint out_dim,
                    uint x_items, uint shift) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  if (x >= x_items) return;
  // The last vector of a row ends at the row's end, overlapping its neighbour with equal values.
  const uint first = ROW_VECTOR_FIRST(x, VEC_SIZE, shift);
  uint in_z = 0;
  uint out_z = 0;
#ifdef FOLDED_BATCH
  uint rest = z;
  for (int i = (int)out_dim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    in_z += c * in_strides[i];
    out_z += c * out_strides[i];
    rest -= c * fold_shapes[i - 2];
  }
#else
  in_z = z * in_strides[2];
  out_z = z * out_strides[2];
#endif
  const uint in_at = src_first_element_offset + first * in_strides[0] +
                     (SLICE_IN_Y ? y * in_strides[1] : 0) + (SLICE_IN_Z ? in_z : 0);
  const uint out_at =
      first * out_strides[0] + (SLICE_OUT_Y ? y * out_strides[1] : 0) + (SLICE_OUT_Z ? out_z : 0);
  DECL_VEC_TYPE(DTYPE, VEC_SIZE)
  data = VLOAD_TYPED(DTYPE, VEC_SIZE)(0, (__global const DTYPE*)(src_ptr + in_at));
  VSTORE_TYPED(DTYPE, VEC_SIZE)(data, 0, (__global DTYPE*)(dst_ptr + out_at));
}
