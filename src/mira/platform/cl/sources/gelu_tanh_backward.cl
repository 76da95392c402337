// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define SQRT_2_OVER_PI REAL(0.79788456080286535588)
#define KAPPA REAL(0.044715)

// The derivative of 0.5 x (1 + tanh(u)), u = sqrt(2 / pi) (x + kappa x^3):
//   0.5 (1 + tanh(u)) + 0.5 x sech^2(u) sqrt(2 / pi) (1 + 3 kappa x^2).
// With e = exp(-2 |u|), 0.5 (1 + tanh(u)) is 1 / (1 + e) or e / (1 + e) by the sign of u, and
// sech^2(u) is 4 e / (1 + e)^2. Neither subtracts from 1 a tanh rounded near 1, which times
// the x^3 term would leave a gradient far from 0 and 1 at large |x|; here it underflows to 0.
__kernel void gelu_tanh_backward(GRADIENT_ARGS, int items) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC x2 = x * x;
  REAL_VEC u = SQRT_2_OVER_PI * (x + KAPPA * x2 * x);
  REAL_VEC e = exp(REAL(-2) * fabs(u));
  REAL_VEC inv = REAL(1) / (REAL(1) + e);
  REAL_VEC half_one_plus_tanh = SELECT(e * inv, inv, u >= REAL(0));
  REAL_VEC sech2 = REAL(4) * e * inv * inv;
  // Multiplied in this order, an infinite x (or one whose square overflows) gives 0 * inf = NaN
  // as the framework's CPU kernel does.
  REAL_VEC r = g * (half_one_plus_tanh +
                    REAL(0.5) * x * sech2 * (SQRT_2_OVER_PI * (REAL(1) + REAL(3) * KAPPA * x2)));
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
