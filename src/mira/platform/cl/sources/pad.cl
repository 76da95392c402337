// Padding, one output element per work item. Definition: DTYPE. The host rounds the x range up
// and passes the output's innermost extent as `x_items`.
//
// CONSTANT_PAD builds `pad_constant`: any rank, positions outside the input take `const_value`.
// Tables, innermost first: byte strides of both operands, fold_shapes splitting the third grid
// index over output dimensions 2 and up (under MULT_BATCH), input extents and front pads.
// Switches IN_1D, IN_2D, OUT_1D, OUT_2D drop the address terms of rank-1 and rank-2 operands.
//
// NON_CONSTANT_PAD builds `pad_non_constant`: a [batch, depth, height, width] view, padded along
// one (PAD_1D), two (PAD_2D) or three (PAD_3D) trailing dimensions by reflection (PAD_REFLECT),
// replication (PAD_REPLICATE), or wrapping (PAD_CIRCULAR, the default). TENSOR_2D drops depth,
// MULT_BATCH folds batch into the third grid index.
// #include "common.h"

#ifdef CONSTANT_PAD
__kernel void pad_constant(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), __constant uint* in_strides,
                           __constant uint* out_strides, __constant uint* fold_shapes,
                           __constant int* in_sizes, __constant int* pad_fronts, float const_value,
                           int pad_left, int pad_top, int pad_front, int width, int height,
                           int depth, uint out_dim, int x_items) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int z = get_global_id(2);
  if (x >= x_items) return;
  const int src_x = x - pad_left;
  const int src_y = y - pad_top;
  bool inside = src_x >= 0 && src_x < width && src_y >= 0 && src_y < height;
#ifdef MULT_BATCH
  int src_z_bytes = 0;
  int dst_z_bytes = 0;
  int rest = z;
  for (int i = (int)out_dim - 1; i >= 2; --i) {
    const int coord = rest / (int)fold_shapes[i - 2];
    dst_z_bytes += coord * (int)out_strides[i];
    const int source = coord - pad_fronts[i];
    inside = inside && source >= 0 && source < in_sizes[i];
    src_z_bytes += source * (int)in_strides[i];
    rest -= coord * (int)fold_shapes[i - 2];
  }
#else
  const int src_z = z - pad_front;
  inside = inside && src_z >= 0 && src_z < depth;
  const int src_z_bytes = src_z * (int)src_stride_z;
  const int dst_z_bytes = z * (int)dst_stride_z;
#endif
  DECL_VEC_TYPE(DTYPE, 1) value = CONVERT(const_value, DECL_VEC_TYPE(DTYPE, 1));
  if (inside) {
    int at = src_x * (int)src_stride_x;
#if defined(MULT_BATCH) || !defined(IN_1D)
    at += src_y * (int)src_stride_y;
#endif
#if defined(MULT_BATCH) || !(defined(IN_1D) || defined(IN_2D))
    at += src_z_bytes;
#endif
    value = VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)(src_ptr + at));
  }
  int out_at = x * (int)dst_stride_x;
#if defined(MULT_BATCH) || !defined(OUT_1D)
  out_at += y * (int)dst_stride_y;
#endif
#if defined(MULT_BATCH) || !(defined(OUT_1D) || defined(OUT_2D))
  out_at += dst_z_bytes;
#endif
  VSTORE_TYPED(DTYPE, 1)(value, 0, (__global DTYPE*)(dst_ptr + out_at));
}
#endif  // CONSTANT_PAD

#ifdef NON_CONSTANT_PAD
// The input coordinate that padded coordinate `c` reads along an axis of extent `s`.
int pad_source(int c, int s) {
#if defined(PAD_REFLECT)
  c = c < 0 ? -c : c;
  return c >= s ? 2 * s - 2 - c : c;
#elif defined(PAD_REPLICATE)
  return clamp(c, 0, s - 1);
#elif defined(PAD_SYMMETRIC)
  c = c < 0 ? -1 - c : c;
  return c >= s ? 2 * s - 1 - c : c;
#else
  return (c + s) % s;
#endif
}

__kernel void pad_non_constant(DECL_TENSOR4D(src), DECL_TENSOR4D(dst), int width, int height,
                               int depth, uint dst_depth, int pad_left, int pad_top, int pad_front,
                               int x_items) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int g = get_global_id(2);
  if (x >= x_items) return;
#ifdef MULT_BATCH
  const int w = g / (int)dst_depth;
  const int z = g - w * (int)dst_depth;
#else
  const int w = 0;
  const int z = g;
#endif
  const int sx = pad_source(x - pad_left, width);
#if defined(PAD_2D) || defined(PAD_3D)
  const int sy = pad_source(y - pad_top, height);
#else
  const int sy = y;
#endif
#ifdef PAD_3D
  const int sz = pad_source(z - pad_front, depth);
#else
  const int sz = z;
#endif
  int in_at = sx * (int)src_stride_x + sy * (int)src_stride_y;
  int out_at = x * (int)dst_stride_x + y * (int)dst_stride_y;
#ifndef TENSOR_2D
  in_at += sz * (int)src_stride_z;
  out_at += z * (int)dst_stride_z;
#endif
#ifdef MULT_BATCH
  in_at += w * (int)src_stride_w;
  out_at += w * (int)dst_stride_w;
#endif
  VSTORE_TYPED(DTYPE, 1)(VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)(src_ptr + in_at)), 0,
                         (__global DTYPE*)(dst_ptr + out_at));
}
#endif  // NON_CONSTANT_PAD
