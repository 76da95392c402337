// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

__kernel void gelu_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC r = g * (REAL(0.5) + REAL(0.5) * erf(x * REAL(0.70710678118654752440)) +
                    x * REAL(0.39894228040143267794) * exp(x * x * REAL(-0.5)));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
