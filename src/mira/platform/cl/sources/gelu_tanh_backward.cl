// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif

#define SQRT_2_OVER_PI REAL(0.79788456080286535588)
#define KAPPA REAL(0.044715)
// Beyond this |u|, tanh(u) rounds to +-1 in the compute type (1 - |tanh(u)| is about 2 exp(-2|u|),
// below half an ulp of 1 from 13 ln 2 in float, 27.5 ln 2 in double). Said explicitly: some
// vector tanh stop an ulp short of +-1, and the framework's formula is exact there.
#ifdef COMPUTE_IN_DOUBLE
#define TANH_ROUNDS_TO_ONE REAL(19.061547465398494)
#else
#define TANH_ROUNDS_TO_ONE REAL(9.010913347279288)
#endif

// The derivative of 0.5 x (1 + tanh(u)), u = sqrt(2 / pi) (x + kappa x^3):
//   0.5 (1 + tanh(u)) + 0.5 x (1 - tanh(u)^2) sqrt(2 / pi) (1 + 3 kappa x^2),
// first as the framework rounds it.
FLAT_KERNEL(gelu_tanh_backward, (GRADIENT_ARGS), (GRADIENT_NAMES)) {
  GRADIENT_LOAD(REAL_VEC, x, g);
  REAL_VEC x2 = x * x;
  REAL_VEC u = SQRT_2_OVER_PI * (x + KAPPA * (x2 * x));
  REAL_VEC t = SELECT(tanh(u), copysign(REAL(1), u), fabs(u) > TANH_ROUNDS_TO_ONE);
  // An infinite x (or one whose square overflows) gives 0 * inf = NaN, as the framework's.
  REAL_VEC inner_derivative = SQRT_2_OVER_PI * (REAL(1) + REAL(3) * KAPPA * x2);
  REAL_VEC r = g * (REAL(0.5) * (REAL(1) + t) +
                    REAL(0.5) * x * (REAL(1) - t * t) * inner_derivative);
#ifndef COMPUTE_IN_DOUBLE
  // Double's tanh rounds as the framework's, and so its result is kept throughout. In float,
  // 1 + tanh(u) and 1 - tanh(u)^2 cancel where tanh(u) nears +-1, into rounding noise that
  // differs between tanh implementations and that the x^3 term magnifies. With e = exp(-2 |u|),
  // 0.5 (1 + tanh(u)) is 1 / (1 + e) or e / (1 + e) by the sign of u and sech^2(u) is
  // 4 e / (1 + e)^2: neither cancels. Where tanh(u) rounds to +-1, the framework's value; and
  // for |u| <= 1 too, where neither cancels in the framework's form either, while its two terms
  // cancel each other near the zero of the derivative (x = -0.75): the rounding of e / (1 + e)
  // there would outweigh the result's few digits.
  REAL_VEC e = exp(REAL(-2) * fabs(u));
  REAL_VEC inv = REAL(1) / (REAL(1) + e);
  REAL_VEC half_one_plus_tanh = SELECT(e * inv, inv, u >= REAL(0));
  REAL_VEC sech2 = REAL(4) * e * inv * inv;
  REAL_VEC exact =
      g * (half_one_plus_tanh + REAL(0.5) * x * sech2 * inner_derivative);
  r = SELECT(exact, r, (fabs(u) > TANH_ROUNDS_TO_ONE) | (fabs(u) <= REAL(1)));
#endif
  FLAT_STORE(CONVERT(r, VEC_TYPE), DTYPE, out_ptr + offset, i);
}
