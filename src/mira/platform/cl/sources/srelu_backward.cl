// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(srelu_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC r = SELECT(g * REAL(2) * x, REAL(0), x <= REAL(0));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
