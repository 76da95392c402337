// #include "common.h"

#ifndef DTYPE
#error "Missing DTYPE"
#endif
#ifndef OUT_DTYPE
#error "Missing OUT_DTYPE"
#endif

#define PSI_10 2.25175258906672110764f

// Digamma in single precision: reflection for negative arguments, the recurrence up to 10, then
// the asymptotic series.
inline float psi(float v) {
  if (v == 0.0f) return copysign(INFINITY, -v);
  float result = 0.0f;
  if (v < 0.0f) {
    if (v == trunc(v)) return NAN;
    float whole;
    float r = modf(v, &whole);
    result = -M_PI_F / native_tan(M_PI_F * r);
    v = 1.0f - v;
  }
  while (v < 10.0f) {
    result -= 1.0f / v;
    v += 1.0f;
  }
  if (v == 10.0f) return result + PSI_10;
  float s = 0.0f;
  if (v < 1.0e17f) {
    const float A[7] = {8.33333333333333333333E-2f, -2.10927960927960927961E-2f,
                        7.57575757575757575758E-3f, -4.16666666666666666667E-3f,
                        3.96825396825396825397E-3f, -8.33333333333333333333E-3f,
                        8.33333333333333333333E-2f};
    float z = 1.0f / (v * v);
    float p = 0.0f;
    for (int k = 0; k < 7; ++k) p = p * z + A[k];
    s = z * p;
  }
  return log2(v) * (1.0f / M_LOG2E_F) - 0.5f / v - s + result;
}

__kernel void digamma(DECL_TENSOR1D(in), DECL_TENSOR1D(out), int items) {
  int i = get_global_id(0);
  if (i >= items) return;
  float v = convert_float(VLOAD_TYPED(DTYPE, 1)(0, (__global DTYPE*)(in_ptr + i * in_stride_x)));
  __global OUT_DTYPE* dst = (__global OUT_DTYPE*)(out_ptr + i * out_stride_x);
  VSTORE_TYPED(OUT_DTYPE, 1)(CONVERT(psi(v), OUT_DTYPE), 0, dst);
}
