// The gradient of a select: grad, viewed as {outer, 1, inner}, is written converted into
// position `index` along the middle extent of out, viewed as {outer, ext, inner}; the host has
// zeroed out. Work item (x, 0, z) moves inner element x of outer slice z. The host rounds the x
// range up and passes the real inner extent as `x_items`.
// #include "common.h"

#ifndef DTYPE_GRAD
#error "Missing DTYPE_GRAD"
#endif
#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif

__kernel void select_backward(DECL_TENSOR3D(grad), DECL_TENSOR3D(out), int index, uint x_items) {
  const uint x = get_global_id(0);
  const uint z = get_global_id(2);
  if (x >= x_items) return;
  const DECL_VEC_TYPE(DTYPE_GRAD, 1) value = VLOAD_TYPED(DTYPE_GRAD, 1)(
      0, (__global const DTYPE_GRAD*)(grad_ptr + z * grad_step_z + x * grad_step_x));
#ifdef CAST_TO_BOOL
  const DECL_VEC_TYPE(DTYPE_OUT, 1) result = value != 0;
#else
  const DECL_VEC_TYPE(DTYPE_OUT, 1) result = CONVERT(value, DECL_VEC_TYPE(DTYPE_OUT, 1));
#endif
  VSTORE_TYPED(DTYPE_OUT, 1)(
      result, 0,
      (__global DTYPE_OUT*)(out_ptr + z * out_step_z + (uint)index * out_step_y + x * out_step_x));
}
