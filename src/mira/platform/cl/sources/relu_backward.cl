// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(relu_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(VEC_TYPE, x, g);
  // g for NaN, as the framework's threshold gradient gives.
  VEC_TYPE r = SELECT(g, (VEC_TYPE)(0), x <= (VEC_TYPE)(0));
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
