// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef ALPHA
#error "Missing ALPHA"
#endif

#define EXP(t) exp2((t) * M_LOG2E_F)

__kernel void swish_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(FLOAT_VEC, x, g);
  FLOAT_VEC u = ALPHA * x;
  FLOAT_VEC sigma = 1.0f / (1.0f + EXP(-u));
  FLOAT_VEC r = g * sigma * (1.0f + u - u * sigma);
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
