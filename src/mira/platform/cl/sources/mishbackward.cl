// #include "common.h"
// #include "elementwise.h"

#define OUT_VEC DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)

inline FLOAT_VEC exp_with_exp2(FLOAT_VEC v) { return exp2(v * M_LOG2E_F); }

__kernel void mishbackward(DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out),
                           int items) {
  int i = get_global_id(0);
  if (i >= items) return;
  int grad_offset = FLAT_OFFSET(grad, DTYPE_GRAD, i);
  int in_offset = FLAT_OFFSET(in, DTYPE_IN, i);
  int out_offset = FLAT_OFFSET(out, DTYPE_OUT, i);
  FLOAT_VEC g = CONVERT(LOAD_AS(DTYPE_GRAD, grad_ptr + grad_offset), FLOAT_VEC);
  FLOAT_VEC x = CONVERT(LOAD_AS(DTYPE_IN, in_ptr + in_offset), FLOAT_VEC);
  FLOAT_VEC e = exp_with_exp2(x);
  FLOAT_VEC t = 1.0f - 2.0f / (e * e + 2.0f * e + 2.0f);
  FLOAT_VEC s = 1.0f / (1.0f + exp_with_exp2(-x));
  OUT_VEC r = CONVERT(g * (x * s * (1.0f - t * t) + t), OUT_VEC);
  FLAT_STORE(r, DTYPE_OUT, out_ptr + out_offset, i);
}
