// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

FLAT_KERNEL(hardswish_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(VEC_TYPE, x, g);
  VEC_TYPE slope = g * ((VEC_TYPE)(2) * x + (VEC_TYPE)(3)) / (VEC_TYPE)(6);
  VEC_TYPE r = SELECT(SELECT(g, slope, x <= (VEC_TYPE)(3)), (VEC_TYPE)(0), x < (VEC_TYPE)(-3));
  FLAT_STORE(r, DTYPE, out_ptr + offset, i);
}
