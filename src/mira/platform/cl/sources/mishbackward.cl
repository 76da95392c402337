// #include "common.h"
// #include "elementwise.h"

#define OUT_VEC DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)

FLAT_KERNEL(mishbackward, (DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out)),
            (TENSOR1D_NAMES(grad), TENSOR1D_NAMES(in), TENSOR1D_NAMES(out))) {
  int i = get_global_id(0);
  if (i >= items) return;
  int grad_offset = FLAT_OFFSET(grad, DTYPE_GRAD, i);
  int in_offset = FLAT_OFFSET(in, DTYPE_IN, i);
  int out_offset = FLAT_OFFSET(out, DTYPE_OUT, i);
  REAL_VEC g = CONVERT(LOAD_AS(DTYPE_GRAD, grad_ptr + grad_offset), REAL_VEC);
  REAL_VEC x = CONVERT(LOAD_AS(DTYPE_IN, in_ptr + in_offset), REAL_VEC);
  // t = tanh(log(1 + e)) = n / (n + 2) with n = e (e + 2), and 1 - t = 2 / (n + 2): 1 - t^2 is
  // (1 - t)(1 + t), never a difference of numbers near 1. Below e = 1, t is n (1 - t) / 2,
  // which keeps the tiny t of a very negative x.
  REAL_VEC e = exp(x);
  REAL_VEC n = e * (e + REAL(2));
  REAL_VEC one_minus_t = REAL(2) / (n + REAL(2));
  REAL_VEC t = SELECT(n * one_minus_t * REAL(0.5), REAL(1) - one_minus_t, e > REAL(1));
  REAL_VEC s = REAL(1) / (REAL(1) + exp(-x));
  OUT_VEC r = CONVERT(g * (x * s * (one_minus_t * (REAL(2) - one_minus_t)) + t), OUT_VEC);
  FLAT_STORE(r, DTYPE_OUT, out_ptr + out_offset, i);
}
