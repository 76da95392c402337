// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define VEC_DTYPE DECL_VEC_TYPE(OUT_DTYPE, VEC_SIZE)

FLAT_KERNEL(LogitBackward,
            (DECL_TENSOR1D(grad), DECL_TENSOR1D(in), DECL_TENSOR1D(out), float eps,
             float one_minus_eps),
            (TENSOR1D_NAMES(grad), TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), eps, one_minus_eps)) {
  int i = get_global_id(0);
  if (i >= items) return;
  int grad_offset = FLAT_OFFSET(grad, GRAD_DTYPE, i);
  int in_offset = FLAT_OFFSET(in, DTYPE, i);
  int out_offset = FLAT_OFFSET(out, OUT_DTYPE, i);
  FLOAT_VEC g = CONVERT(LOAD_AS(GRAD_DTYPE, grad_ptr + grad_offset), FLOAT_VEC);
  FLOAT_VEC x = CONVERT(LOAD_AS(DTYPE, in_ptr + in_offset), FLOAT_VEC);
  FLOAT_VEC q = g / (x * (1.0f - x));
  VEC_DTYPE r = CONVERT(SELECT((FLOAT_VEC)(0.0f), q, x >= eps && x <= one_minus_eps), VEC_DTYPE);
  FLAT_STORE(r, OUT_DTYPE, out_ptr + out_offset, i);
}
