// Clamp of an input to a lower bound, an upper bound or both, each a broadcast tensor.
// Definitions: OP (CLAMP, MIN or MAX), ACCUM_DTYPE (compute type), IN0_DTYPE (input), IN1_DTYPE
// (lower bound), IN2_DTYPE (upper bound), DTYPE (output), VEC_SIZE, VEC_SIZE_IN0..2,
// SUPPORT_MIN_OP / SUPPORT_MAX_OP (the bound is present) and the layout flags.
// #include "common.h"
// #include "broadcast.h"

// The vector width under the name that "broadcast.h" reads.
#define VEC_SIZE_OUT VEC_SIZE
#define ACC_VEC DECL_VEC_TYPE(ACCUM_DTYPE, VEC_SIZE)
#define OUT_VEC DECL_VEC_TYPE(DTYPE, VEC_SIZE)

// Comparisons rather than the built-in clamp: a NaN element stays (no comparison holds), and a
// NaN bound is the result, as the framework gives.
#define RAISE_TO(v, lo) (((v) < (lo) || (lo) != (lo)) ? (lo) : (v))
#define LOWER_TO(v, hi) (((v) > (hi) || (hi) != (hi)) ? (hi) : (v))
#define OP_CLAMP(v, lo, hi) LOWER_TO(RAISE_TO(v, lo), hi)
#define OP_MIN(v, lo, hi) RAISE_TO(v, lo)
#define OP_MAX(v, lo, hi) LOWER_TO(v, hi)
#define APPLY_OP(op, v, lo, hi) CSTR(OP_, op)(v, lo, hi)
#define APPLY(op, v, lo, hi) APPLY_OP(op, v, lo, hi)

// The bounds' operands, where the program applies them.
#ifdef SUPPORT_MIN_OP
#define MIN_PARAM __global const uchar* in1_ptr,
#define MIN_ARG in1_ptr,
#else
#define MIN_PARAM
#define MIN_ARG
#endif
#ifdef SUPPORT_MAX_OP
#define MAX_PARAM __global const uchar* in2_ptr,
#define MAX_ARG in2_ptr,
#else
#define MAX_PARAM
#define MAX_ARG
#endif

BCAST_KERNEL(Clamp,
             (__global const uchar* in0_ptr, MIN_PARAM MAX_PARAM __global uchar* out_ptr,
              __constant uint* in0_strides, __constant uint* in1_strides,
              __constant uint* in2_strides, __constant uint* out_strides,
              __constant uint* fold_shapes, int out_ndim, int src0_step_x, int src1_step_x,
              int src2_step_x, int dst_step_x),
             (in0_ptr, MIN_ARG MAX_ARG out_ptr, in0_strides, in1_strides, in2_strides, out_strides,
              fold_shapes, out_ndim, src0_step_x, src1_step_x, src2_step_x, dst_step_x)) {
  BCAST_BEGIN;
  ACC_VEC src0 = CONVERT(
      BCAST_LOAD(IN0_DTYPE, VEC_SIZE_IN0, in0_ptr, in0_strides, src0_step_x, IN0_FORM), ACC_VEC);
  ACC_VEC src1 = (ACC_VEC)0;
  ACC_VEC src2 = (ACC_VEC)0;
#ifdef SUPPORT_MIN_OP
  src1 = CONVERT(
      BCAST_LOAD(IN1_DTYPE, VEC_SIZE_IN1, in1_ptr, in1_strides, src1_step_x, IN1_FORM), ACC_VEC);
#endif
#ifdef SUPPORT_MAX_OP
  src2 = CONVERT(
      BCAST_LOAD(IN2_DTYPE, VEC_SIZE_IN2, in2_ptr, in2_strides, src2_step_x, IN2_FORM), ACC_VEC);
#endif
  OUT_VEC result = CONVERT(APPLY(OP, src0, src1, src2), OUT_VEC);
  BCAST_STORE(result, out_ptr, out_strides, dst_step_x);
}
