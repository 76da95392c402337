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

// The dims beyond x and y of output coordinate z, as offsets into the input (elements) and the
// output.
inline uint2 batch_offsets(uint z, __constant uint* in_strides, __constant uint* out_strides,
                           __constant uint* fold_shapes, uint out_dim) {
#ifdef FOLDED_BATCH
  uint2 at = (uint2)(0, 0);
  uint rest = z;
  for (uint i = out_dim - 1; i >= 2; --i) {
    const uint c = rest / fold_shapes[i - 2];
    at += c * (uint2)(in_strides[i], out_strides[i]);
    rest -= c * fold_shapes[i - 2];
  }
  return at;
#else
  return z * (uint2)(in_strides[2], out_strides[2]);
#endif
}

// Stores input element `data` as the output's type at output position `out_position`.
inline void store_converted(DECL_VEC_TYPE(IN_DTYPE, 1) data, uint out_position,
                            __global uchar* dst_ptr, uint out_offset) {
#ifdef CAST_TO_BOOL
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(data != 0, DECL_VEC_TYPE(DTYPE, 1));
#elif defined(VIA_INT)
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(CONVERT(data, int), DECL_VEC_TYPE(DTYPE, 1));
#else
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(data, DECL_VEC_TYPE(DTYPE, 1));
#endif
#ifdef USE_OUT_STRIDES
  VSTORE_TYPED(DTYPE, 1)(value, out_offset + out_position, (__global DTYPE*)dst_ptr);
#else
  VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE*)(dst_ptr + out_position));
#endif
}

#ifndef TILES
__kernel void strided_copy(__global const IN_DTYPE* src_ptr, __global uchar* dst_ptr,
                           __constant uint* in_strides, __constant uint* out_strides,
                           __constant uint* fold_shapes, uint out_dim, uint offset,
                           uint out_offset, uint x_items) {
  const uint x = get_global_id(0);
  // The host rounds the x range up so that the device can form work-groups larger than one.
  if (x >= x_items) return;
  const uint y = get_global_id(1);
  const uint z = get_global_id(2);
  const uint2 at = batch_offsets(z, in_strides, out_strides, fold_shapes, out_dim);
  const uint in_index = offset + x * in_strides[0] + IN_YZ(y * in_strides[1], at.x);
  store_converted(VLOAD_TYPED(IN_DTYPE, 1)(in_index, src_ptr),
                  x * out_strides[0] + OUT_YZ(y * out_strides[1], at.y), dst_ptr, out_offset);
}
#else
// An input adjacent along y rather than x (a transpose): work item (x, y, z) moves the tile of
// TILE x TILE elements from (TILE x, TILE y), reading the input along y and writing the output
// along x, so that both sides go through memory in order rather than one of them element by
// element TILE x apart.
__kernel void strided_copy_tiles(__global const IN_DTYPE* src_ptr, __global uchar* dst_ptr,
                                 __constant uint* in_strides, __constant uint* out_strides,
                                 __constant uint* fold_shapes, uint out_dim, uint offset,
                                 uint out_offset, uint x_items, uint y_items) {
  const uint x0 = get_global_id(0) * TILE;
  const uint y0 = get_global_id(1) * TILE;
  if (x0 >= x_items || y0 >= y_items) return;
  const uint2 at = batch_offsets(get_global_id(2), in_strides, out_strides, fold_shapes, out_dim);
  const uint x_len = min((uint)TILE, x_items - x0);
  const uint y_len = min((uint)TILE, y_items - y0);
  DECL_VEC_TYPE(IN_DTYPE, 1) tile[TILE][TILE];
  for (uint j = 0; j < x_len; ++j) {
    const uint row = offset + (x0 + j) * in_strides[0] + y0 + at.x;
    for (uint i = 0; i < y_len; ++i) tile[i][j] = VLOAD_TYPED(IN_DTYPE, 1)(row + i, src_ptr);
  }
  for (uint i = 0; i < y_len; ++i) {
    const uint out_row = (y0 + i) * out_strides[1] + at.y;
    for (uint j = 0; j < x_len; ++j) {
      store_converted(tile[i][j], (x0 + j) * out_strides[0] + out_row, dst_ptr, out_offset);
    }
  }
}
#endif
