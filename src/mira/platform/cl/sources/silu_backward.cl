// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

__kernel void silu_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC d = REAL(1) + exp(-x);
  REAL_VEC r = (g / d) * (REAL(1) + x - x / d);
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
