// #include "common.h"
// #include "elementwise.h"

#ifndef DTYPE_IN
#error "Missing DTYPE_IN"
#endif
#ifndef DTYPE_OUT
#error "Missing DTYPE_OUT"
#endif
#ifndef OP
#error "Missing OP"
#endif
#ifndef DTYPE_ACCUM
#define DTYPE_ACCUM DTYPE_IN
#endif
#ifndef IS_FLOAT
#define IS_FLOAT 0
#endif
#ifndef IS_TRIL
#define IS_TRIL 0
#endif

#define ACCUM_VEC DECL_VEC_TYPE(DTYPE_ACCUM, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(DTYPE_OUT, VEC_SIZE)
#define ACCUM(v) ((ACCUM_VEC)(v))

#define SQRT(x) sqrt(x)
#define RSQRT(x) rsqrt(x)
#define SQUARE(x) ((x) * (x))
#define EXP(x) exp(x)
#define LOG(x) log(x)
#define LOG10(x) log10(x)
#define LOG2(x) log2(x)
#define SIN(x) sin(x)
#define COS(x) cos(x)
#define ACOS(x) acos(x)
#define TAN(x) tan(x)
#define ATAN(x) atan(x)
#define LOGICAL_NOT(x) SELECT(ACCUM(0), ACCUM(1), (x) == ACCUM(0))
#define ERF(x) erf(x)
#define NEGATIVE(x) (ACCUM(-1) * (x))
#define POSITIVE(x) (x)
#define BITWISE_NOT(x) (~(x))
// The built-in double sinh and cosh give NaN between exp's overflow (709.78) and their own
// (710.48); past HYPERBOLIC_BIG both are e^|x| / 2, taken as (e^(|x|/2) / 2) * e^(|x|/2) so that
// no intermediate overflows first. Float's built-ins are right up to their overflow.
#define HYPERBOLIC_BIG (sizeof(DTYPE_ACCUM) == 8 ? 700.0f : INFINITY)
#define HALF_EXP_ABS(x) (ACCUM(0.5) * exp(fabs(x) * ACCUM(0.5)) * exp(fabs(x) * ACCUM(0.5)))
#define SINH(x) SELECT(sinh(x), copysign(HALF_EXP_ABS(x), x), fabs(x) > ACCUM(HYPERBOLIC_BIG))
#define ASIN(x) asin(x)
#define ASINH(x) asinh(x)
#define COSH(x) SELECT(cosh(x), HALF_EXP_ABS(x), fabs(x) > ACCUM(HYPERBOLIC_BIG))
#define ACOSH(x) acosh(x)
// Beyond these |x| tanh rounds to +-1 in float and in double; the built-in one may stop one
// unit short of 1, which 1 - tanh and 1 + tanh would turn into a large relative error.
#define TANH_SATURATES (sizeof(DTYPE_ACCUM) == 8 ? 19.1f : 9.1f)
#define TANH(x) SELECT(tanh(x), copysign(ACCUM(1), x), fabs(x) > ACCUM(TANH_SATURATES))
#define ATANH(x) atanh(x)
#define RECIPROCAL(x) (ACCUM(1) / (x))
#define ISNAN(x) SELECT(ACCUM(0), ACCUM(1), isnan(x))
#define ISINF(x) SELECT(ACCUM(0), ACCUM(1), isinf(x))
#define SIGN(x) SELECT(SELECT(ACCUM(0), ACCUM(-1), (x) < ACCUM(0)), ACCUM(1), (x) > ACCUM(0))
#define TRIL(x) (x)
#if IS_FLOAT
#define ABS(x) fabs(x)
#define ROUND(x) (rint((x) * ACCUM(alpha)) / ACCUM(alpha))
#define CEIL(x) ceil(x)
#define FLOOR(x) floor(x)
#define TRUNC(x) trunc(x)
#else
#define ABS(x) abs(x)
#define ROUND(x) (x)
#define CEIL(x) (x)
#define FLOOR(x) (x)
#define TRUNC(x) (x)
#endif

#if !IS_TRIL

FLAT_KERNEL(Unary, (DECL_TENSOR1D(in), DECL_TENSOR1D(out), float alpha),
            (TENSOR1D_NAMES(in), TENSOR1D_NAMES(out), alpha)) {
  int g = get_global_id(0);
  if (g >= items) return;
  __global uchar* src = in_ptr + in_first_element_offset + FLAT_OFFSET(in, DTYPE_IN, g);
  __global uchar* dst = out_ptr + out_first_element_offset + FLAT_OFFSET(out, DTYPE_OUT, g);
  ACCUM_VEC x = CONVERT(LOAD_AS(DTYPE_IN, src), ACCUM_VEC);
  OUT_VEC y = CONVERT(OP(x), OUT_VEC);
  FLAT_STORE(y, DTYPE_OUT, dst, g);
}

#else

// Lanes whose column lies more than `diagonal` to the right of the row become 0.
#if VEC_SIZE == 1
#define TRIL_LANES(v, first, row, diagonal) \
  if ((long)(first) - (diagonal) > (row)) v = ACCUM(0)
#else
#define TRIL_LANE(v, s, k, first, row, diagonal) \
  if ((long)(first) + (k) - (diagonal) > (row)) v.s = 0
#if VEC_SIZE == 2
#define TRIL_LANES(v, first, row, diagonal) \
  TRIL_LANE(v, s0, 0, first, row, diagonal); \
  TRIL_LANE(v, s1, 1, first, row, diagonal)
#elif VEC_SIZE == 3
#define TRIL_LANES(v, first, row, diagonal) \
  TRIL_LANE(v, s0, 0, first, row, diagonal); \
  TRIL_LANE(v, s1, 1, first, row, diagonal); \
  TRIL_LANE(v, s2, 2, first, row, diagonal)
#else
#define TRIL_LANES(v, first, row, diagonal) \
  TRIL_LANE(v, s0, 0, first, row, diagonal); \
  TRIL_LANE(v, s1, 1, first, row, diagonal); \
  TRIL_LANE(v, s2, 2, first, row, diagonal); \
  TRIL_LANE(v, s3, 3, first, row, diagonal)
#endif
#endif

FLAT_KERNEL(Unary_tril, (DECL_TENSOR3D(in), DECL_TENSOR3D(out), int diagonal),
            (TENSOR3D_NAMES(in), TENSOR3D_NAMES(out), diagonal)) {
  int g = get_global_id(0);
  if (g >= items) return;
  int row = get_global_id(1);
  int batch = get_global_id(2);
  int in_offset = FLAT_OFFSET(in, DTYPE_IN, g) + row * in_step_y + batch * in_step_z;
  int out_offset = FLAT_OFFSET(out, DTYPE_OUT, g) + row * out_step_y + batch * out_step_z;
  __global uchar* src = in_ptr + in_first_element_offset + in_offset;
  __global uchar* dst = out_ptr + out_first_element_offset + out_offset;
  ACCUM_VEC x = CONVERT(LOAD_AS(DTYPE_IN, src), ACCUM_VEC);
  TRIL_LANES(x, FLAT_FIRST(g), row, diagonal);
  OUT_VEC y = CONVERT(x, OUT_VEC);
  FLAT_STORE(y, DTYPE_OUT, dst, g);
}

#endif
