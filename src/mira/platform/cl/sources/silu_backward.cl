// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

__kernel void silu_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(FLOAT_VEC, x, g);
  FLOAT_VEC d = 1.0f + exp2(-x * M_LOG2E_F);
  FLOAT_VEC r = (g / d) * (1.0f + x - x / d);
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
