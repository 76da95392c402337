// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(tanh_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(VEC_TYPE, y, g);
  VEC_TYPE r = g * ((VEC_TYPE)(1) - y * y);
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
