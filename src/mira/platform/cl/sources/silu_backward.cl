// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(silu_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  // s (1 + x (1 - s)): 1 + x - x s would cancel to 0 once 1 + x rounds to x.
  REAL_VEC s = REAL(1) / (REAL(1) + exp(-x));
  REAL_VEC r = g * s * (REAL(1) + x * (REAL(1) - s));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
