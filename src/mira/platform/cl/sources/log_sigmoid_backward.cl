// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(log_sigmoid_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(VEC_TYPE, x, g);
  VEC_TYPE m = SELECT((VEC_TYPE)(0), (VEC_TYPE)(1), x < (VEC_TYPE)(0));
  VEC_TYPE p = SELECT((VEC_TYPE)(-1), (VEC_TYPE)(1), x < (VEC_TYPE)(0));
  VEC_TYPE z = exp(-fabs(x));
  VEC_TYPE r = g * (m - p * (z / ((VEC_TYPE)(1) + z)));
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
