// Resizing of the trailing one, two or three axes, one work item per output element. Nearest
// neighbour reads input coordinate o * scale truncated (clamped to the input); 2-D bilinear and
// bicubic sample the source point given by the coordinate definition (HALF_PIXEL, ALIGN_CORNERS,
// ASYMMETRIC), clamping taps to the border. Definitions: DTYPE, RESIZE_1D, RESIZE_3D,
// BATCH_ONE, RESIZE2D_NEAREST_NEIGHTBOUR, RESIZE2D_BILINEAR, RESIZE2D_BICUBIC.
// #include "common.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define ELEMENT(name, x, y, z)                                                              \
  ((__global DTYPE*)(name##_ptr + name##_first_element_offset + (x) * name##_stride_x +     \
                     (y) * name##_stride_y + (z) * name##_stride_z))
#define READ(x, y, z) VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)ELEMENT(src, x, y, z))
#define WRITE(value, x, y, z) VSTORE_TYPED(DTYPE, 1)(value, 0, ELEMENT(dst, x, y, z))
#define NEAREST(o, scale, limit) min((int)((o) * (scale)), (limit) - 1)

#ifdef RESIZE_1D
__kernel void resize1d(DECL_TENSOR2D(src), DECL_TENSOR2D(dst), float scale_x, int input_width,
                       int output_width) {
  const int x = get_global_id(0);
  if (x >= output_width) return;
  const int row = get_global_id(1);
  const int xi = NEAREST(x, scale_x, input_width);
  VSTORE_TYPED(DTYPE, 1)
  (VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)(src_ptr + src_first_element_offset +
                                                    xi * src_stride_x + row * src_stride_y)),
   0, (__global DTYPE*)(dst_ptr + dst_first_element_offset + x * dst_stride_x +
                        row * dst_stride_y));
}
#endif

#if defined(RESIZE2D_NEAREST_NEIGHTBOUR) || defined(RESIZE2D_BILINEAR) || \
    defined(RESIZE2D_BICUBIC)
#if defined(HALF_PIXEL)
#define SOURCE_POINT(o, scale) (((float)(o) + 0.5f) * (scale)-0.5f)
#else
#define SOURCE_POINT(o, scale) ((float)(o) * (scale))
#endif

// Cubic convolution weights of the four taps around fraction t.
float4 cubic_weights(float t, float a0, float a2, float a3) {
  const float4 d = (float4)(1.0f + t, t, 1.0f - t, 2.0f - t);
  const float4 near = (a2 * d - a3) * d * d + 1.0f;
  const float4 far = a0 * (((d - 5.0f) * d + 8.0f) * d - 4.0f);
  return (float4)(far.s0, near.s1, near.s2, far.s3);
}

__kernel void resize2d(DECL_TENSOR3D(src), DECL_TENSOR3D(dst), float scale_x, float scale_y,
                       float cubic_coeff_0, float cubic_coeff_2, float cubic_coeff_3,
                       int input_width_minus_1, int input_height_minus_1, int output_width) {
  const int x = get_global_id(0);
  if (x >= output_width) return;
  const int y = get_global_id(1);
  const int z = get_global_id(2);
#if defined(RESIZE2D_NEAREST_NEIGHTBOUR)
  const int xi = NEAREST(x, scale_x, input_width_minus_1 + 1);
  const int yi = NEAREST(y, scale_y, input_height_minus_1 + 1);
  WRITE(READ(xi, yi, z), x, y, z);
#else
  const float2 p = (float2)(SOURCE_POINT(x, scale_x), SOURCE_POINT(y, scale_y));
  const float2 base = floor(p);
  const float2 f = p - base;
  const int bx = (int)base.x;
  const int by = (int)base.y;
#if defined(RESIZE2D_BILINEAR)
  const int x0 = clamp(bx, 0, input_width_minus_1);
  const int x1 = clamp(bx + 1, 0, input_width_minus_1);
  const int y0 = clamp(by, 0, input_height_minus_1);
  const int y1 = clamp(by + 1, 0, input_height_minus_1);
  const float4 pixels = (float4)(CONVERT(READ(x0, y0, z), float), CONVERT(READ(x1, y0, z), float),
                                 CONVERT(READ(x0, y1, z), float), CONVERT(READ(x1, y1, z), float));
  const float4 weights = (float4)((1.0f - f.x) * (1.0f - f.y), f.x * (1.0f - f.y),
                                  (1.0f - f.x) * f.y, f.x * f.y);
  const float sum = dot(pixels, weights);
#else
  const float4 wx = cubic_weights(f.x, cubic_coeff_0, cubic_coeff_2, cubic_coeff_3);
  const float4 wy = cubic_weights(f.y, cubic_coeff_0, cubic_coeff_2, cubic_coeff_3);
  const int c0 = clamp(bx - 1, 0, input_width_minus_1);
  const int c1 = clamp(bx, 0, input_width_minus_1);
  const int c2 = clamp(bx + 1, 0, input_width_minus_1);
  const int c3 = clamp(bx + 2, 0, input_width_minus_1);
  const float v[4] = {wy.s0, wy.s1, wy.s2, wy.s3};
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    const int r = clamp(by - 1 + k, 0, input_height_minus_1);
    const float4 pixels =
        (float4)(CONVERT(READ(c0, r, z), float), CONVERT(READ(c1, r, z), float),
                 CONVERT(READ(c2, r, z), float), CONVERT(READ(c3, r, z), float));
    sum += dot(pixels, wx * v[k]);
  }
#endif
  WRITE(CONVERT(sum, DECL_VEC_TYPE(DTYPE, 1)), x, y, z);
#endif
}
#endif

#ifdef RESIZE_3D
__kernel void resize3d(DECL_TENSOR4D(src), DECL_TENSOR4D(dst), float scale_x, float scale_y,
                       float scale_z, int dst_depth, int input_width, int input_height,
                       int input_depth, int output_width) {
  const int x = get_global_id(0);
  if (x >= output_width) return;
  const int y = get_global_id(1);
#ifdef BATCH_ONE
  const int z = get_global_id(2);
  const int batch = 0;
#else
  const int batch = get_global_id(2) / dst_depth;
  const int z = get_global_id(2) - batch * dst_depth;
#endif
  const int xi = NEAREST(x, scale_x, input_width);
  const int yi = NEAREST(y, scale_y, input_height);
  const int zi = NEAREST(z, scale_z, input_depth);
  VSTORE_TYPED(DTYPE, 1)
  (VLOAD_TYPED(DTYPE, 1)(0, (__global const DTYPE*)(src_ptr + src_first_element_offset +
                                                    xi * src_stride_x + yi * src_stride_y +
                                                    zi * src_stride_z + batch * src_stride_w)),
   0, (__global DTYPE*)(dst_ptr + dst_first_element_offset + x * dst_stride_x + y * dst_stride_y +
                        z * dst_stride_z + batch * dst_stride_w));
}
#endif
