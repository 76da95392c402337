// Elementwise operator of two broadcast inputs (binary and for-each binary kernels).
// Definitions: OP (operator name), ACCUM_DTYPE (compute type), IN0_DTYPE, IN1_DTYPE, IS_FLOAT
// (compute type is floating), DTYPE (output), OUT_IS_BOOL (the output is bool), VEC_SIZE_IN0,
// VEC_SIZE_IN1, VEC_SIZE_OUT and the layout flags of "broadcast.h".
// #include "common.h"
// #include "broadcast.h"

#define ACC_VEC DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE_OUT)
#define ACC_SCALAR DECL_VEC_TYPE(ACCUM_DTYPE, 1)
#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE_OUT)

// A comparison gives 1 for true on scalars and -1 on vectors; results are 1 or 0.
#if VEC_SIZE_OUT == 1
#define ONE_IF(mask) CONVERT(mask, ACC_VEC)
#else
#define ONE_IF(mask) CONVERT(-(mask), ACC_VEC)
#endif

#define ACC_ZERO ((ACC_VEC)0)

#if IS_FLOAT
#define OP_DIV(a, b) ((a) / (b))

// Floor division as the host library computes it: from fmod, so that a quotient near an integer
// rounds the same way; division by zero gives the IEEE quotient.
ACC_VEC floor_div(ACC_VEC a, ACC_VEC b) {
  ACC_VEC q = a / b;
  ACC_VEC m = fmod(a, b);
  ACC_VEC d = (a - m) / b;
  d = ((m != ACC_ZERO) & ((b < ACC_ZERO) != (m < ACC_ZERO))) ? d - (ACC_VEC)1 : d;
  ACC_VEC f = floor(d);
  f = (d - f > (ACC_VEC)0.5) ? f + (ACC_VEC)1 : f;
  f = (d != ACC_ZERO) ? f : copysign(ACC_ZERO, q);
  return (b == ACC_ZERO) ? q : f;
}

ACC_VEC remainder_of(ACC_VEC a, ACC_VEC b) {
  ACC_VEC m = fmod(a, b);
  return ((m != ACC_ZERO) & ((b < ACC_ZERO) != (m < ACC_ZERO))) ? m + b : m;
}
#else
BCAST_DEFINE_INT_DIV(int_div, ACC_VEC, ACC_SCALAR)

#define OP_DIV(a, b) int_div(a, b)

// Integer division by zero gives the quotient 0 and the remainder a (a == q * b + r still
// holds), whatever the signs and the rounding.
ACC_VEC floor_div(ACC_VEC a, ACC_VEC b) {
  ACC_VEC q = int_div(a, b);
  ACC_VEC r = a - q * b;
  ACC_VEC below = ((r != ACC_ZERO) & ((r < ACC_ZERO) != (b < ACC_ZERO))) ? q - (ACC_VEC)1 : q;
  return (b == ACC_ZERO) ? ACC_ZERO : below;
}

ACC_VEC remainder_of(ACC_VEC a, ACC_VEC b) {
  ACC_VEC m = a - int_div(a, b) * b;
  return ((m != ACC_ZERO) & ((b < ACC_ZERO) != (m < ACC_ZERO))) ? m + b : m;
}

#if VEC_SIZE_OUT == 1
#define ALL_ZERO(v) ((v) == ACC_ZERO)
#else
#define ALL_ZERO(v) (!any((v) != ACC_ZERO))
#endif

// Exact integer power by squaring, wrapping like the framework's; a negative exponent gives
// 1 / a truncated: 1 for a base of 1, +-1 for -1, else 0.
ACC_VEC int_pow(ACC_VEC a, ACC_VEC b) {
  ACC_VEC result = (ACC_VEC)1;
  ACC_VEC base = a;
  ACC_VEC e = b < ACC_ZERO ? ACC_ZERO : b;
  while (!ALL_ZERO(e)) {
    result = (e & (ACC_VEC)1) != ACC_ZERO ? result * base : result;
    base *= base;
    e >>= (ACC_VEC)1;
  }
  const ACC_VEC odd = b & (ACC_VEC)1;
  const ACC_VEC minus_one_power = odd != ACC_ZERO ? (ACC_VEC)(-1) : (ACC_VEC)1;
  const ACC_VEC negative = a == (ACC_VEC)1 ? (ACC_VEC)1
                                             : (a == (ACC_VEC)(-1) ? minus_one_power : ACC_ZERO);
  return b < ACC_ZERO ? negative : result;
}
#endif

// One definition per operator; OP names the one to apply. alpha is in the compute type (it comes
// in double for a double computation, so that it reaches it unrounded, and in float otherwise).
#if IS_FLOAT
// Fused as the host library computes them: b * alpha is not rounded on its own (its overflow or
// underflow does not reach a finite sum). Subtraction adds -alpha times b.
#define OP_ADD(a, b) fma(b, (ACC_VEC)alpha_acc, a)
#define OP_SUB(a, b) fma(b, (ACC_VEC)(-alpha_acc), a)
#else
#define OP_ADD(a, b) ((a) + (b) * alpha_acc)
#define OP_SUB(a, b) ((a) - (b) * alpha_acc)
#endif
#define OP_MUL(a, b) ((a) * (b) * alpha_acc)
#define OP_FLOOR_DIV(a, b) floor_div(a, b)
#define OP_GREATER(a, b) ONE_IF((a) > (b))
#define OP_GREATER_EQUAL(a, b) ONE_IF((a) >= (b))
#define OP_LESS(a, b) ONE_IF((a) < (b))
#define OP_LESS_EQUAL(a, b) ONE_IF((a) <= (b))
#define OP_EQUAL(a, b) ONE_IF((a) == (b))
#define OP_NOT_EQUAL(a, b) ONE_IF((a) != (b))
#define OP_LOGICAL_AND(a, b) ONE_IF(((a) != ACC_ZERO) & ((b) != ACC_ZERO))
#define OP_LOGICAL_OR(a, b) ONE_IF(((a) != ACC_ZERO) | ((b) != ACC_ZERO))
#define OP_LOGICAL_XOR(a, b) ONE_IF(((a) != ACC_ZERO) ^ ((b) != ACC_ZERO))
#define OP_MOD(a, b) ((a) - floor((a) / (b)) * (b))
#define OP_MINIMUM(a, b) (((a) < (b)) ? (a) : (b))
#define OP_MAXIMUM(a, b) (((a) > (b)) ? (a) : (b))
#if IS_FLOAT
#define OP_POW(a, b) pow(a, b)
#else
#define OP_POW(a, b) int_pow(a, b)
#endif
#define OP_PRELU(a, b) (((a) > ACC_ZERO) ? (a) : (a) * (b))
#define OP_BITWISE_AND(a, b) ((a) & (b))
#define OP_BITWISE_LEFT_SHIFT(a, b) (((b) < ACC_ZERO) ? ACC_ZERO : (a) << (b))
#define OP_BITWISE_OR(a, b) ((a) | (b))
#define OP_BITWISE_RIGHT_SHIFT(a, b) ((a) >> (b))
#define OP_BITWISE_XOR(a, b) ((a) ^ (b))
#define OP_REMAINDER(a, b) remainder_of(a, b)
#define APPLY_OP(op, a, b) CSTR(OP_, op)(a, b)
#define APPLY(op, a, b) APPLY_OP(op, a, b)

BCAST_KERNEL(binary_generic,
             (__global const uchar* in0_ptr, __global const uchar* in1_ptr, __global uchar* out_ptr,
              __constant uint* in0_strides, __constant uint* in1_strides,
              __constant uint* out_strides, __constant uint* fold_shapes, int out_ndim,
              int src0_step_x, int src1_step_x, int dst_step_x, FLOAT_TYPE(ACCUM_DTYPE) alpha),
             (in0_ptr, in1_ptr, out_ptr, in0_strides, in1_strides, out_strides, fold_shapes,
              out_ndim, src0_step_x, src1_step_x, dst_step_x, alpha)) {
  BCAST_BEGIN;
  const ACC_SCALAR alpha_acc = (ACC_SCALAR)alpha;
  ACC_VEC a = CONVERT(
      BCAST_LOAD(IN0_DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM), ACC_VEC);
  ACC_VEC b = CONVERT(
      BCAST_LOAD(IN1_DTYPE, VEC_SIZE_IN1, in1_ptr, in1_strides, src1_step_x, IN1_FORM), ACC_VEC);
  ACC_VEC value = APPLY(OP, a, b);
#if OUT_IS_BOOL
  // A bool element holds 0 or 1: true + true is true.
  value = ONE_IF(value != ACC_ZERO);
#endif
  OUT_VEC result = CONVERT(value, OUT_VEC);
  BCAST_STORE(result, out_ptr, out_strides, dst_step_x);
}
