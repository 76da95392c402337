// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

// g (cdf(x) + x pdf(x)), rounded in the framework's order.
FLAT_KERNEL(gelu_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC cdf = REAL(0.5) * (REAL(1) + erf(x * REAL(0.70710678118654752440)));
  REAL_VEC pdf = REAL(0.39894228040143267794) * exp(x * x * REAL(-0.5));
  REAL_VEC r = g * (cdf + x * pdf);
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
