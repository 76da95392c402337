// Reverses a dense tensor along a set of dimensions: along a reversed dimension of extent e the
// element at coordinate c goes to e - 1 - c. The host has merged neighbouring dimensions of like
// status, so x, y and z are the three innermost merged dimensions; ENABLE_FLIP_X/Y/Z reverse
// them. Under ENABLE_MULTI_BATCH the third grid index folds dimensions 2 and up (fold_shapes
// splits it; axes[i] == i marks a reversed one). Offsets are in elements. VEC_SIZE elements move
// per work item along x (1 when x is reversed); items after the first move back by `shift`
// (ROW_VECTOR_FIRST), so that the last vector ends at the row's end. Items past `x_items` along x
// (a rounded-up range) do nothing.
// #include "common.h"

#define FLIP_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

__kernel void flip(__global const DTYPE* in_ptr, __global DTYPE* out_ptr,
                   __constant uint* minus1_shapes, __constant uint* in_strides,
                   __constant uint* out_strides, __constant int* axes,
                   __constant uint* fold_shapes, int ndim, int x_size_minus_one,
                   int y_size_minus_one, int z_size_minus_one, int dst_step_x, int shift,
                   int x_items) {
  const int x = get_global_id(0);
  if (x >= x_items) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  const int in_x = ROW_VECTOR_FIRST(x, VEC_SIZE, shift);
  int out_x = in_x;
#ifdef ENABLE_FLIP_X
  out_x = (x_size_minus_one - x) * dst_step_x;
#endif
#ifdef ENABLE_MULTI_BATCH
  int in_z = 0;
  int out_z = 0;
  uint rest = z;
  for (int i = ndim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    rest -= c * fold_shapes[i - 2];
    in_z += (int)(c * in_strides[i]);
    out_z += (int)((axes[i] == i ? minus1_shapes[i] - c : c) * out_strides[i]);
  }
#else
  const int in_z = z * (int)in_strides[2];
#ifdef ENABLE_FLIP_Z
  const int out_z = (z_size_minus_one - z) * (int)out_strides[2];
#else
  const int out_z = z * (int)out_strides[2];
#endif
#endif
#ifdef ENABLE_FLIP_Y
  const int row = y_size_minus_one - y;
#else
  const int row = y;
#endif
  const FLIP_VEC value =
      VLOAD_TYPED(DTYPE, VEC_SIZE)(0, in_ptr + in_x + y * (int)in_strides[1] + in_z);
  VSTORE_TYPED(DTYPE, VEC_SIZE)(value, 0, out_ptr + out_x + row * (int)out_strides[1] + out_z);
}
