// #include "common.h"
// #include "elementwise.h"

#ifndef IN_DTYPE
#error "Missing IN_DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif
#ifndef AXIS
#error "Missing AXIS"
#endif
#ifndef HALF_AXIS_SIZE
#error "Missing HALF_AXIS_SIZE"
#endif

#define IN_VEC_TYPE DECL_VEC_TYPE(IN_DTYPE, VEC_SIZE)
#define OUT_VEC_TYPE DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)
#define GRAD_VEC_TYPE DECL_VEC_TYPE(GRAD_DTYPE, VEC_SIZE)

// Byte offset of column c, row r in plane z of a view.
#define AT(view, c, r, z) \
  ((view##_first_element_offset) + (c) * (view##_step_x) + (r) * (view##_stride_y) + \
   (z) * (view##_stride_z))

__kernel void glu_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(in), DECL_TENSOR3D(out),
                           int items) {
  int x = get_global_id(0);
  if (x >= items) return;
  int y = get_global_id(1);
  int z = get_global_id(2);
#if AXIS == 0
  bool first_half = x < HALF_AXIS_SIZE;
  int a_col = first_half ? x : x - HALF_AXIS_SIZE;
  int b_col = first_half ? x + HALF_AXIS_SIZE : x;
  int a_at = AT(in, a_col, y, z);
  int b_at = AT(in, b_col, y, z);
  int g_at = AT(grad, a_col, y, z);
#else
  bool first_half = y < HALF_AXIS_SIZE;
  int a_row = first_half ? y : y - HALF_AXIS_SIZE;
  int b_row = first_half ? y + HALF_AXIS_SIZE : y;
  int a_at = AT(in, x, a_row, z);
  int b_at = AT(in, x, b_row, z);
  int g_at = AT(grad, x, a_row, z);
#endif
  IN_VEC_TYPE a = LOAD_AS(IN_DTYPE, in_ptr + a_at);
  IN_VEC_TYPE b = LOAD_AS(IN_DTYPE, in_ptr + b_at);
  IN_VEC_TYPE g = CONVERT(LOAD_AS(GRAD_DTYPE, grad_ptr + g_at), IN_VEC_TYPE);
  OUT_VEC_TYPE s = CONVERT(1.0f / (1.0f + exp2(-b * M_LOG2E_F)), OUT_VEC_TYPE);
  OUT_VEC_TYPE r;
  if (first_half) {
    r = CONVERT(s * g, OUT_VEC_TYPE);
  } else {
    r = CONVERT((1 - s) * s * a * g, OUT_VEC_TYPE);
  }
  VSTORE_TYPED(OUT_DTYPE, VEC_SIZE)(r, 0, (__global OUT_DTYPE*)(out_ptr + AT(out, x, y, z)));
}
