// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef ALPHA
#error "Missing ALPHA"
#endif

#define EXP(t) exp(t)

FLAT_KERNEL(swish_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC u = REAL(ALPHA) * x;
  REAL_VEC sigma = REAL(1) / (REAL(1) + EXP(-u));
  // 1 + u - u sigma would cancel to 0 once 1 + u rounds to u.
  REAL_VEC r = g * sigma * (REAL(1) + u * (REAL(1) - sigma));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
