// The gather of a shuffle: output element x is the input element at the position that the
// sorted permutation holds at x, converted to the output type. The grid is rounded up past the
// src_size elements; a position outside the input (which a permutation made by the sort never
// holds) writes nothing.
// #include "common.h"

__kernel void shuffle_kernel(DECL_TENSOR1D(src), DECL_TENSOR1D(indices), DECL_TENSOR1D(dst),
                             int src_size) {
  const uint x = get_global_id(0);
  if (x >= (uint)src_size) return;
  const long i = CONVERT(
      VLOAD_TYPED(DTYPE_INDICES, 1)(0, (__global const DTYPE_INDICES *)(
                                           indices_ptr + indices_first_element_offset +
                                           x * indices_stride_x)),
      long);
  if (i < 0 || i >= src_size) return;
  const DECL_VEC_TYPE(DTYPE_IN, 1) value = VLOAD_TYPED(DTYPE_IN, 1)(
      0, (__global const DTYPE_IN *)(src_ptr + src_first_element_offset + (uint)i * src_stride_x));
  VSTORE_TYPED(DTYPE_OUT, 1)
  (CONVERT(value, DECL_VEC_TYPE(DTYPE_OUT, 1)), 0,
   (__global DTYPE_OUT *)(dst_ptr + dst_first_element_offset + x * dst_stride_x));
}
