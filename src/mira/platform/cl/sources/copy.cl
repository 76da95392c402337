// Flat copy of rows of VEC_SIZE-element vectors, converting IN_DTYPE elements to DTYPE.
//
// Definitions: VEC_SIZE, IN_DTYPE, DTYPE;
// optional CAST_TO_BOOL (any non-zero value, NaN included, becomes 1), VIA_INT (a float to a
// narrow integer keeps the low bits of its int conversion) and GUARD_X (the host
// rounds the x range up and passes the real number of vectors per row as `x_items`).
//
// A row whose length is not a multiple of VEC_SIZE ends with a vector shifted back to end at the
// row's end (`shift`, see ROW_VECTOR_FIRST): it overlaps its neighbour, and both write the same
// values. That only holds when the
// input and the output are different memory; an in-place conversion uses VEC_SIZE 1.

// #include "common.h"

#ifndef VEC_SIZE
#error "Missing VEC_SIZE"
#endif
#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define COPY_IN_VEC DECL_VEC_TYPE(IN_DTYPE, VEC_SIZE)
#define COPY_OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)
#ifdef GUARD_X
#define COPY_GUARD_PARAM , uint x_items
#else
#define COPY_GUARD_PARAM
#endif

__kernel void copy_kernel(DECL_TENSOR3D(in), DECL_TENSOR3D(out), uint shift COPY_GUARD_PARAM) {
  const uint x = get_global_id(0);
#ifdef GUARD_X
  if (x >= x_items) return;
#endif
  const uint first = ROW_VECTOR_FIRST(x, VEC_SIZE, shift);
  const uint in_x = first * (uint)sizeof(IN_DTYPE);
  const uint out_x = first * (uint)sizeof(DTYPE);
  __global const uchar* src = in_ptr + in_x + in_first_element_offset +
                              get_global_id(1) * in_stride_y + get_global_id(2) * in_stride_z;
  __global uchar* dst = out_ptr + out_x + out_first_element_offset +
                        get_global_id(1) * out_stride_y + get_global_id(2) * out_stride_z;

  // Each type keeps its own compute type (integers stay integers), so no value takes a detour
  // through float.
  COPY_IN_VEC data = VLOAD_TYPED(IN_DTYPE, VEC_SIZE)(0, (__global const IN_DTYPE*)src);
#ifdef CAST_TO_BOOL
  // A vector comparison gives -1 for true, a scalar one 1: the mask makes both 1.
  COPY_OUT_VEC value = CONVERT(data != (COPY_IN_VEC)0, COPY_OUT_VEC) & (COPY_OUT_VEC)1;
#elif defined(VIA_INT)
  COPY_OUT_VEC value = CONVERT(CONVERT(data, DECL_VEC_TYPE(int, VEC_SIZE)), COPY_OUT_VEC);
#else
  COPY_OUT_VEC value = CONVERT(data, COPY_OUT_VEC);
#endif
  VSTORE_TYPED(DTYPE, VEC_SIZE)(value, 0, (__global DTYPE*)dst);
}
