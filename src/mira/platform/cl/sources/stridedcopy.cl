// Strided copy: one work item per output element (x, y, z), z running over every output
// dimension from the third innermost outwards. The input element is read at
// offset + sum(c_i * in_strides[i]) (elements); the output is written at
// out_offset + sum(c_i * out_strides[i]) (elements) under USE_OUT_STRIDES, otherwise at the byte
// offset sum(c_i * out_strides[i]).
//
// Definitions: IN_DTYPE, DTYPE; optional FOLDED_BATCH (more than one element beyond the three
// innermost dimensions), IN_1D/IN_2D and OUT_1D/OUT_2D (the y and z, or z, strides are 0, so
// their terms are dropped), USE_OUT_STRIDES, CAST_TO_BOOL (any non-zero value, NaN included,
// becomes 1) and VIA_INT (a float to a narrow integer keeps the low bits of its int
// conversion). The host refuses layouts whose offsets do not fit 32 bits, so no sum wraps.

// #include "common.h"

#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef DTYPE
#error "Missing DTYPE"
#endif

// The y term and the dims beyond x and y: dropped where their strides are all 0.
#if defined(IN_1D) && !defined(FOLDED_BATCH)
#define IN_YZ(y, z) 0
#elif defined(IN_2D) && !defined(FOLDED_BATCH)
#define IN_YZ(y, z) (y)
#else
#define IN_YZ(y, z) ((y) + (z))
#endif
#if defined(OUT_1D) && !defined(FOLDED_BATCH)
#define OUT_YZ(y, z) 0
#elif defined(OUT_2D) && !defined(FOLDED_BATCH)
#define OUT_YZ(y, z) (y)
#else
#define OUT_YZ(y, z) ((y) + (z))
#endif

__kernel void strided_copy(__global const IN_DTYPE* src_ptr, __global uchar* dst_ptr,
                           __constant uint* in_strides, __constant uint* out_strides,
                           __constant uint* fold_shapes, uint out_dim, uint offset,
                           uint out_offset, uint x_items) {
  const uint x = get_global_id(0);
  // The host rounds the x range up so that the device can form work-groups larger than one.
  if (x >= x_items) return;
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);

#ifdef FOLDED_BATCH
  uint in_z = 0;
  uint out_z = 0;
  uint rest = z;
  for (uint i = out_dim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    in_z += c * in_strides[i];
    out_z += c * out_strides[i];
    rest -= c * fold_shapes[i - 2];
  }
#else
  const uint in_z = z * in_strides[2];
  const uint out_z = z * out_strides[2];
#endif

  const uint in_index = offset + x * in_strides[0] + IN_YZ(y * in_strides[1], in_z);
  DECL_VEC_TYPE(IN_DTYPE, 1) data = VLOAD_TYPED(IN_DTYPE, 1)(in_index, src_ptr);
#ifdef CAST_TO_BOOL
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(data != 0, DECL_VEC_TYPE(DTYPE, 1));
#elif defined(VIA_INT)
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(CONVERT(data, int), DECL_VEC_TYPE(DTYPE, 1));
#else
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(data, DECL_VEC_TYPE(DTYPE, 1));
#endif

  const uint out_position = x * out_strides[0] + OUT_YZ(y * out_strides[1], out_z);
#ifdef USE_OUT_STRIDES
  VSTORE_TYPED(DTYPE, 1)(value, out_offset + out_position, (__global DTYPE*)dst_ptr);
#else
  VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE*)(dst_ptr + out_position));
#endif
}
