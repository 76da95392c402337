// Rotates a dense tensor: along dimension i (innermost first) the input element at coordinate c
// lands at (c + kernel_shift[i]) mod in_shapes[i], kernel_shift[i] lying in [1, extent]. One
// element per work item: x and y are the coordinates of dimensions 0 and 1, z that of dimension
// 2, or under FOLDED_BATCH the dimensions 2 and up, split with fold_shapes. DIMS is the rank;
// IN_1D and IN_2D mark inputs of rank 1 and 2. Offsets are in elements.
// #include "common.h"

#define ROLL_T DECL_VEC_TYPE(DTYPE, 1)

__kernel void roll(__global const DTYPE* in_ptr, __global DTYPE* out_ptr,
                   __constant uint* in_shapes, __constant uint* in_strides,
                   __constant uint* out_strides, __constant uint* fold_shapes,
                   __constant uint* kernel_shift, int out_ndim) {
  const uint x = get_global_id(0);
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  uint out_at = (x + kernel_shift[0]) % in_shapes[0];
#if DIMS > 1
  out_at += ((y + kernel_shift[1]) % in_shapes[1]) * out_strides[1];
#endif
#ifdef FOLDED_BATCH
  uint in_at = x + y * in_strides[1];
  uint rest = z;
  for (int i = out_ndim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    rest -= c * fold_shapes[i - 2];
    in_at += c * in_strides[i];
    out_at += ((c + kernel_shift[i]) % in_shapes[i]) * out_strides[i];
  }
#else
#if DIMS > 2
  out_at += ((z + kernel_shift[2]) % in_shapes[2]) * out_strides[2];
#endif
#if defined(IN_1D)
  const uint in_at = x;
#elif defined(IN_2D)
  const uint in_at = x + y * in_strides[1];
#else
  const uint in_at = x + y * in_strides[1] + z * in_strides[2];
#endif
#endif
  const ROLL_T value = VLOAD_TYPED(DTYPE, 1)(0, in_ptr + in_at);
  VSTORE_TYPED(DTYPE, 1)(value, 0, out_ptr + out_at);
}
