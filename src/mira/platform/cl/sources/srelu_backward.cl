// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

__kernel void srelu_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(FLOAT_VEC, x, g);
  FLOAT_VEC r = SELECT((FLOAT_VEC)(0.0f), g * 2.0f * x, x > 0.0f);
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
