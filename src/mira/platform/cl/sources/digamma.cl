// #include "common.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif

// Digamma in the element's precision: double for double elements, float otherwise.
#ifdef REAL_IS_DOUBLE
#define REAL double
#else
#define REAL float
#endif
#define R(c) ((REAL)(c))
#define PSI_10 R(2.25175258906672110764)
#define PI_R R(3.14159265358979323846)

// Reflection for negative arguments, the recurrence up to 10, then the asymptotic series.
inline REAL psi(REAL v) {
  if (v == R(0)) return copysign((REAL)INFINITY, -v);
  REAL result = R(0);
  if (v < R(0)) {
    if (v == trunc(v)) return (REAL)NAN;
    REAL whole;
    REAL r = modf(v, &whole);
    result = -PI_R / tan(PI_R * r);
    v = R(1) - v;
  }
  while (v < R(10)) {
    result -= R(1) / v;
    v += R(1);
  }
  if (v == R(10)) return result + PSI_10;
  REAL s = R(0);
  if (v < R(1.0e17)) {
    const REAL A[7] = {R(8.33333333333333333333E-2), R(-2.10927960927960927961E-2),
                       R(7.57575757575757575758E-3), R(-4.16666666666666666667E-3),
                       R(3.96825396825396825397E-3), R(-8.33333333333333333333E-3),
                       R(8.33333333333333333333E-2)};
    REAL z = R(1) / (v * v);
    REAL p = R(0);
    for (int k = 0; k < 7; ++k) p = p * z + A[k];
    s = z * p;
  }
  return log(v) - R(0.5) / v - s + result;
}

__kernel void digamma(DECL_TENSOR1D(in), DECL_TENSOR1D(out), int items) {
  int i = get_global_id(0);
  if (i >= items) return;
  REAL v = CONVERT(VLOAD_TYPED(DTYPE, 1)(0, (__global DTYPE*)(in_ptr + i * in_stride_x)), REAL);
  __global OUT_DTYPE* dst = (__global OUT_DTYPE*)(out_ptr + i * out_stride_x);
  VSTORE_TYPED(OUT_DTYPE, 1)(CONVERT(psi(v), OUT_DTYPE), 0, dst);
}
